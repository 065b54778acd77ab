// The skill directory: debounced search and install.
import { useEffect, useMemo, useRef, useState } from "react";
import { Check, Download, Search } from "lucide-react";
import { useT } from "../../i18n";
import { EmptyNote } from "../../ui/ViewFrame";
import { DebouncedSearch, errorKindText, searchDirectory, toEntry, type Skill, type SkillsCtx, type SkillsDeps } from "./skills";

export function Marketplace(p: { deps: SkillsDeps; ctx: SkillsCtx; skills: Skill[]; onInstall: (url: string) => Promise<boolean> }) {
  const t = useT();
  const [text, setText] = useState("");
  const [raw, setRaw] = useState<Array<Record<string, unknown>>>([]);
  const [error, setError] = useState<string | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const ctxRef = useRef(p.ctx);
  ctxRef.current = p.ctx;
  const search = useMemo(
    () =>
      new DebouncedSearch<Array<Record<string, unknown>>>(
        (q) => searchDirectory(p.deps, ctxRef.current, q),
        (r) => {
          setRaw(r);
          setError(null);
        },
        (e) => {
          setRaw([]);
          setError(errorKindText(e, "general"));
        },
      ),
    [p.deps],
  );
  useEffect(() => {
    search.schedule(text);
  }, [search, text]);
  useEffect(() => () => search.cancel(), [search]);

  const entries = raw.map((r) => toEntry(r, p.skills));
  return (
    <div className="sk-market">
      <label className="sk-search"><Search size={14} />
        <input value={text} placeholder={t("skills.search")} onChange={(e) => setText(e.target.value)} />
      </label>
      {error && <div className="banner warn error-text">{error}</div>}
      {!error && entries.length === 0 && <EmptyNote text={t("skills.noResults")} />}
      <div className="sk-grid">
        {entries.map((e) => (
          <div key={e.id} className="vf-card sk-entry" data-entry={e.url}>
            <strong>{e.name}</strong>
            <span className="muted">{e.author}{e.source ? ` · ${e.source}` : ""}</span>
            {e.installs !== undefined && <span className="muted">{t("skills.installs", { count: e.installs })}</span>}
            {e.installed ? (
              <span className="vf-badge ok"><Check size={11} /> {t("skills.installed")}</span>
            ) : (
              <button type="button" className="btn primary" data-action="install" disabled={installing !== null}
                onClick={() => {
                  setInstalling(e.url);
                  void p.onInstall(e.url).finally(() => setInstalling(null));
                }}>
                <Download size={14} /> {installing === e.url ? t("skills.installing") : t("skills.install")}
              </button>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}

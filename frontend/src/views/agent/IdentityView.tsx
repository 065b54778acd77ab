// The identity view: lists, edits, validates, saves and compiles the agent's identity files.
import { useCallback, useEffect, useRef, useState } from "react";
import { useT } from "../../i18n";
import { confirmAsync } from "../../platform/notify";
import { useBackend, useConnection } from "../../service/hooks";
import { Button, Icon, IconButton, ListState, ServiceDown, ServiceGate, useReadState } from "../../ui";
import {
  BADGES, BANNER_KEY, COMPILED_OUTPUTS, LatestOnly, MEMORY_CHAR_MAX,
  compile, estimateTokens, listFiles, readFile, reload, saveFile, warningKey, type IdentityApi, type IdentityFile,
} from "./identity";
import { currentStamp, isStale, type ConnectionStamp } from "../../service/backend/connection";

export interface IdentityViewProps {
  /** Whether the backend answers (default: the connection's `shouldUseHttpApi`). */
  serviceRunning?: boolean;
  /** Replaces the page's backend client (tests). */
  api?: IdentityApi;
  /** Replaces the confirm dialog (tests). */
  confirmImpl?: (body: string) => Promise<boolean>;
}

const bannerHidden = () => {
  try {
    return localStorage.getItem(BANNER_KEY) === "1";
  } catch {
    return false;
  }
};

export function IdentityView(p: IdentityViewProps) {
  const t = useT();
  const backend = useBackend();
  const conn = useConnection();
  const api: IdentityApi = p.api ?? backend;
  const serviceRunning = p.serviceRunning ?? conn.shouldUseHttpApi;
  const [files, setFiles] = useState<IdentityFile[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  // The file whose text `loaded`/`edited` hold: only that one may be shown or saved under `open`.
  const [textOf, setTextOfState] = useState<string | null>(null);
  // The same, for work that ends later (a save tells by it whether its file is still the one shown).
  const textOfRef = useRef<string | null>(null);
  const setTextOf = (name: string | null) => {
    textOfRef.current = name;
    setTextOfState(name);
  };
  const opener = useRef(new LatestOnly());
  const [loaded, setLoaded] = useState("");
  // The connection the open file's text was read under: it is saved to no other.
  const readUnder = useRef<ConnectionStamp | null>(null);
  const [edited, setEdited] = useState("");
  const [notice, setNotice] = useState<{ text: string; error?: boolean } | null>(null);
  const [banner, setBanner] = useState(!bannerHidden());
  const [busy, setBusy] = useState(false);

  // A failed read of the list says so in the list, with a retry.
  const { state: readState, track } = useReadState();
  const refresh = useCallback(() => track(listFiles(api), setFiles), [api, track]);
  useEffect(() => {
    if (serviceRunning) void refresh();
  }, [serviceRunning, refresh]);

  const confirm = p.confirmImpl ?? confirmAsync;
  const openFile = async (name: string) => {
    // Unsaved edits are dropped only when the user agrees.
    if (open && textOf === open && edited !== loaded && !(await confirm(t("identity.discardConfirm", { name: open })))) return;
    setOpen(name);
    setTextOf(null);
    const stamp = currentStamp();
    const r = await opener.current.run(() => readFile(api, name));
    if (r.stale || (!r.ok && isStale(r.error))) return;
    readUnder.current = stamp;
    setTextOf(name);
    if (r.ok) {
      setLoaded(r.value);
      setEdited(r.value);
    } else {
      setLoaded("");
      setEdited("");
      setNotice({ text: `${t("identity.loadError")}: ${r.error instanceof Error ? r.error.message : String(r.error)}`, error: true });
    }
  };

  const onSave = async () => {
    if (!open || textOf !== open) return;
    // The save belongs to this file and this text, whatever is open when it ends.
    const name = open;
    const content = edited;
    let r: Awaited<ReturnType<typeof saveFile>>;
    try {
      r = await saveFile(api, name, loaded, content, confirm, readUnder.current);
    } catch (e) {
      if (isStale(e)) return;
      throw e;
    }
    if (r.kind === "invalid" || r.kind === "failed") setNotice({ text: r.text, error: true });
    else if (r.kind === "saved") {
      if (textOfRef.current === name) setLoaded(content);
      const text = t("identity.savedReloaded");
      setNotice({ text });
      setTimeout(() => setNotice((n) => (n?.text === text ? null : n)), 3000);
      void refresh();
    }
  };
  const onCompile = async (mode: "rules" | "llm") => {
    setBusy(true);
    try {
      setNotice({ text: await compile(api, mode) });
      void refresh();
      if (open?.startsWith("runtime/")) await openFile(open);
    } catch (e) {
      if (isStale(e)) return;
      setNotice({ text: e instanceof Error ? e.message : String(e), error: true });
    } finally {
      setBusy(false);
    }
  };
  const onReload = () =>
    reload(api).then(
      () => setNotice({ text: t("identity.reloadSuccess") }),
      (e) => !isStale(e) && setNotice({ text: `${t("identity.reloadError")}: ${e instanceof Error ? e.message : String(e)}`, error: true }),
    );

  const entry = files.find((f) => f.name === open);
  const tokens = estimateTokens(edited);
  const budget = entry?.budget_tokens;
  const chars = [...edited].length;
  const warn = open ? warningKey(open) : null;
  const group = (rt: boolean) => files.filter((f) => !!f.is_runtime === rt).map((f) => (
    <li key={f.name}>
      <button type="button" className={`btn small${f.name === open ? " active" : ""}`} data-file={f.name} onClick={() => void openFile(f.name)}>{f.name}</button>
    </li>
  ));

  return (
    <div className="identity-view">
      <ServiceGate running={serviceRunning} down={<ServiceDown title={t("identity.title")} />}>
        <h2>{t("identity.title")}</h2>
        {banner && (
          <div className="banner warn" id="identity-banner">
            <Icon name="warning" />
            <span className="grow">{t("identity.banner")}</span>
            <IconButton icon="close" label={t("identity.dismiss")}
              onClick={() => { try { localStorage.setItem(BANNER_KEY, "1"); } catch { /* storage off */ } setBanner(false); }} />
          </div>
        )}
        <div className="cfg-row">
          <Button className="small" id="identity-compile-llm" disabled={busy} onClick={() => void onCompile("llm")}>{t("identity.compileLlm")}</Button>
          <Button className="small" id="identity-compile-rules" disabled={busy} onClick={() => void onCompile("rules")}>{t("identity.compileRules")}</Button>
          <Button className="small" icon="refresh" id="identity-reload" onClick={() => void onReload()}>{t("identity.reload")}</Button>
        </div>
        {notice && <div className={`notice${notice.error ? " error" : ""}`} id="identity-notice" style={{ whiteSpace: "pre-wrap" }}>{notice.text}</div>}
        <div className="identity-body" style={{ display: "flex", gap: 12 }}>
          <nav className="identity-files">
            <ListState state={readState} count={files.length} empty={null} onRetry={() => void refresh()} />
            <h4>{t("identity.sourceFiles")}</h4>
            <ul>{group(false)}</ul>
            <h4>{t("identity.runtimeFiles")}</h4>
            <ul>{group(true)}</ul>
          </nav>
          {open && (
            <div className="identity-editor" style={{ flex: 1 }}>
              <div className="cfg-row">
                <strong>{open}</strong>
                {BADGES[open] && <span className="badge">{t(BADGES[open])}</span>}
                {(COMPILED_OUTPUTS[open] ?? []).map((o) => (
                  <a key={o} href="#" onClick={(e) => { e.preventDefault(); void openFile(o); }}>{o}</a>
                ))}
              </div>
              {warn && <div className="warning" id="identity-warning"><Icon name="warning" /> {t(warn)}</div>}
              <textarea id="identity-text" value={textOf === open ? edited : ""} readOnly={textOf !== open} spellCheck={false} rows={24}
                style={{ width: "100%" }} onChange={(e) => setEdited(e.target.value)} />
              <div className="cfg-row identity-counters">
                {open === "MEMORY.md" && (
                  <span id="identity-chars" style={chars > MEMORY_CHAR_MAX ? { color: "red" } : undefined}>
                    {t("identity.chars", { count: chars, max: MEMORY_CHAR_MAX })}{chars > MEMORY_CHAR_MAX ? ` ${t("identity.charCountExceeded")}` : ""}
                  </span>
                )}
                <span id="identity-tokens" style={budget !== undefined && tokens > budget ? { color: "red" } : undefined}>
                  {budget !== undefined ? `~${tokens} / ${budget} tokens` : `~${tokens} tokens`}
                  {budget !== undefined && tokens > budget ? ` ${t("identity.tokenOverBudget")}` : ""}
                </span>
                <Button variant="primary" id="identity-save" disabled={textOf !== open || edited === loaded} onClick={() => void onSave()}>{t("identity.save")}</Button>
              </div>
            </div>
          )}
        </div>
      </ServiceGate>
    </div>
  );
}

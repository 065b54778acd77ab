// The skills view: installed skills (enable, settings, content, uninstall) and the skill directory.
import { useCallback, useEffect, useMemo, useState } from "react";
import { FolderOpen, Link, RefreshCw, Wand2 } from "lucide-react";
import { useLanguage, useT } from "../../i18n";
import { IS_DESKTOP, askConfirm, openFileDialog, toastError, toastSuccess } from "../../platform";
import { backendClient, invokeCommand } from "../../service/viewBackend";
import { ViewFrame } from "../../ui/ViewFrame";
import type { FetchLike } from "../../service/viewClient";
import { getOutsideJson } from "../../service/outsideJson";
import {
  askTidy, bridgeUsable, enableMapOf, errorKindText, importFolder, installSkill, INSTALL_TIMEOUT_MS, loadInstalled, reloadBackend, skillKey, tidyMessage,
  toastName, uninstallSkill, type Skill, type SkillsCtx, type SkillsDeps,
} from "./skills";
import { InstalledList } from "./InstalledList";
import { Marketplace } from "./Marketplace";
import { ContentEditor } from "./ContentEditor";
import "./skills.css";
import { currentStamp, isStale, type ConnectionStamp } from "../../service/backend/connection";

export interface SkillsViewProps {
  serviceRunning: boolean;
  apiBaseUrl: string;
  dataMode: "local" | "remote";
  currentWorkspaceId: string | null;
  venvDir: string;
  envDraft: Record<string, string>;
  onEnvChange: (key: string, value: string) => void;
  onSaveEnvKeys: (keys: string[]) => Promise<void>;
  onStartService?: () => void;
  fetchImpl?: FetchLike;
}

export function SkillsView(p: SkillsViewProps) {
  const t = useT();
  const lang = useLanguage();
  const ctx: SkillsCtx = useMemo(
    () => ({ serviceRunning: p.serviceRunning, isDesktop: IS_DESKTOP, dataMode: p.dataMode, workspaceId: p.currentWorkspaceId, venvDir: p.venvDir }),
    [p.serviceRunning, p.dataMode, p.currentWorkspaceId, p.venvDir],
  );
  const deps: SkillsDeps = useMemo(
    () => ({ client: backendClient(p.apiBaseUrl, p.fetchImpl), invoke: invokeCommand, getOutsideJson }),
    [p.apiBaseUrl, p.fetchImpl],
  );
  const usable = p.serviceRunning || bridgeUsable(ctx);
  const [tab, setTab] = useState<"installed" | "marketplace">("installed");
  const [skills, setSkills] = useState<Skill[]>([]);
  // The connection the list was read under: its allowlist is saved to no other.
  const [listStamp, setListStamp] = useState<ConnectionStamp | null>(null);
  // True while the list could not be read: the list says so instead of "none installed".
  const [unknown, setUnknown] = useState(false);
  const [enabled, setEnabled] = useState<Record<string, boolean>>({});
  const [changed, setChanged] = useState(false);
  const [banner, setBanner] = useState<string | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [editing, setEditing] = useState<Skill | null>(null);
  const [url, setUrl] = useState("");
  const [busy, setBusy] = useState(false);

  const reload = useCallback(async () => {
    try {
      const stamp = currentStamp();
      const list = await loadInstalled(deps, ctx);
      setListStamp(stamp);
      setSkills(list);
      setEnabled(enableMapOf(list));
      setChanged(false);
      setUnknown(false);
      setBanner(null);
    } catch (e) {
      if (isStale(e)) return;
      setSkills([]);
      setListStamp(null);
      setEnabled({});
      setChanged(false);
      setUnknown(true);
      setBanner(errorKindText(e, "load"));
    }
  }, [deps, ctx]);
  useEffect(() => {
    if (usable) void reload();
  }, [usable, reload]);

  const installed = async (key: string | null) => {
    await reload();
    setTab("installed");
    setHighlight(key);
  };
  const install = async (target: string, timeoutMs: number, localFolder = false, successText?: string) => {
    setBusy(true);
    try {
      await (localFolder ? importFolder(deps, ctx, target) : installSkill(deps, ctx, target, timeoutMs));
      toastSuccess(successText ?? t("skills.installSuccess", { name: target }));
      await installed(target);
      return true;
    } catch (e) {
      if (isStale(e)) return false;
      const text = errorKindText(e, "install");
      setBanner(text);
      toastError(`${text}: ${e instanceof Error ? e.message : String(e)}`);
      return false;
    } finally {
      setBusy(false);
    }
  };
  const importLocal = async () => {
    const dir = await openFileDialog({ directory: true });
    if (typeof dir === "string" && dir) await install(dir, INSTALL_TIMEOUT_MS.folder, true, t("skills.importLocalSuccess"));
  };
  const uninstall = (s: Skill) => {
    const names = toastName(s);
    askConfirm(t("skills.confirmUninstall", { name: names }), () =>
      void uninstallSkill(deps, ctx, skillKey(s)).then(
        () => {
          if (editing && skillKey(editing) === skillKey(s)) setEditing(null);
          toastSuccess(t("skills.uninstalled", { name: names }));
          void reload();
        },
        (e) => {
          // Not uninstalled: the skill stays listed, and the banner and a toast say why.
          if (isStale(e)) return;
          setBanner(errorKindText(e, "uninstall"));
          toastError(`${t("skills.errors.uninstall")}: ${e instanceof Error ? e.message : String(e)}`);
        },
      ),
    );
  };
  const refresh = async () => {
    try {
      if (p.serviceRunning) await reloadBackend(deps);
      await reload();
      toastSuccess(t("skills.refreshed"));
    } catch (e) {
      if (isStale(e)) return;
      setBanner(errorKindText(e, "reload"));
      toastError(e);
    }
  };
  const tidy = async () => {
    setBusy(true);
    try {
      await askTidy(deps, tidyMessage(skills, enabled, lang));
      toastSuccess(t("skills.tidySent"));
      await reload();
    } catch (e) {
      if (isStale(e)) return;
      toastError(errorKindText(e, "general"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <ViewFrame title={t("skills.title")} serviceRunning={usable} onStartService={p.onStartService} className="skills-view"
      actions={
        <>
          <button type="button" className="btn" onClick={() => void refresh()}><RefreshCw size={14} /> {t("skills.refresh")}</button>
          {p.serviceRunning && (
            <button type="button" className="btn" disabled={busy} onClick={() => void tidy()}><Wand2 size={14} /> {t("skills.tidy")}</button>
          )}
          {IS_DESKTOP && p.dataMode !== "remote" && (
            <button type="button" className="btn" disabled={busy} onClick={() => void importLocal()}><FolderOpen size={14} /> {t("skills.importLocal")}</button>
          )}
        </>
      }>
      {!p.serviceRunning && <div className="banner warn">{t("skills.offlineNote")}</div>}
      {banner && <div className="banner warn error-text" data-banner="skills">{banner}</div>}
      <div className="row sk-url">
        <Link size={14} />
        <input value={url} placeholder={t("skills.installUrlPlaceholder")} aria-label={t("skills.installUrl")} onChange={(e) => setUrl(e.target.value)} />
        <button type="button" className="btn" disabled={busy || !url.trim()}
          onClick={() => void install(url.trim(), INSTALL_TIMEOUT_MS.url).then((ok) => ok && setUrl(""))}>
          {busy ? t("skills.installing") : t("skills.install")}
        </button>
      </div>
      <div className="vf-tabs">
        {(["installed", "marketplace"] as const).map((k) => (
          <button key={k} type="button" className={tab === k ? "active" : ""} data-tab={k} onClick={() => setTab(k)}>{t(`skills.tabs.${k}`)}</button>
        ))}
      </div>
      {tab === "installed" ? (
        <InstalledList skills={skills} unknown={unknown} enabled={enabled} changed={changed} highlight={highlight} lang={lang} deps={deps} ctx={ctx} listStamp={listStamp}
          envDraft={p.envDraft} onEnvChange={p.onEnvChange} onSaveEnvKeys={p.onSaveEnvKeys}
          setEnabled={(key, on) => {
            const next = { ...enabled, [key]: on };
            setEnabled(next);
            setChanged(JSON.stringify(next) !== JSON.stringify(enableMapOf(skills)));
          }}
          onDiscard={() => {
            setEnabled(enableMapOf(skills));
            setChanged(false);
          }}
          onSaved={() => void reload()} onBanner={setBanner} onEdit={setEditing} onUninstall={uninstall} onRetry={() => void reload()} />
      ) : (
        <Marketplace deps={deps} ctx={ctx} skills={skills} onInstall={(target) => install(target, INSTALL_TIMEOUT_MS.entry)} />
      )}
      {editing && <ContentEditor deps={deps} skill={editing} serviceRunning={p.serviceRunning} onClose={() => setEditing(null)} onSaved={() => void reload()} />}
    </ViewFrame>
  );
}

// The maintenance cards of the advanced configuration step and the CLI card of the tools step.
import { useEffect, useState } from "react";
import { useT } from "../../i18n";
import { Button, Dialog, Field, Icon, ListState, useReadState } from "../../ui";
import {
  invoke,
  openFileDialog,
  saveFileDialog,
  toastDismiss,
  toastError,
  toastLoading,
  toastSuccess,
} from "../../platform";
import { confirmAsync } from "../../platform/notify";
import { backendJson, currentRecord } from "../../service/backend";
import {
  backupSizeText,
  exportDiagnostic,
  freeSpaceText,
  loadBackupHistory,
  loadSystemInfo,
  mb1,
  openFolder,
  resetConfirmEnabled,
  restoreBackup,
  restoreDefaultRoot,
  runBackup,
  runFactoryReset,
  runPreflight,
  startMigration,
  systemInfoPairs,
  workspacePaths,
  type BackupEntry,
  type InfoPair,
  type MaintDeps,
  type MigratePreflight,
  type RootDirInfo,
} from "./ops";
import "./maintenance.css";

/** The page's own dependencies: program commands, backend requests, dialogs and toasts. */
export const pageDeps: MaintDeps = {
  invoke,
  getJson: (url, ms) => backendJson(url, { timeoutMs: ms }),
  confirm: (message) => confirmAsync(message),
  pickFolder: async () => {
    const r = await openFileDialog({ directory: true });
    return typeof r === "string" ? r : null;
  },
  pickFile: async (filters) => {
    const r = await openFileDialog({ filters });
    return typeof r === "string" ? r : null;
  },
  saveFile: (defaultPath, filters) => saveFileDialog({ defaultPath, filters }),
  loading: (text) => toastLoading(text),
  success: (text, replaces) => {
    if (replaces) toastDismiss(replaces);
    toastSuccess(text);
  },
  error: (text, replaces) => {
    if (replaces) toastDismiss(replaces);
    toastError(text);
  },
  now: () => Date.now(),
};

export interface MaintenanceProps {
  deps?: MaintDeps;
  workspaces: Array<{ id: string; path?: string }>;
  currentWorkspaceId: string | null;
  serviceRunning: boolean;
  shouldUseHttpApi: boolean;
  httpApiBase: string;
  homeDir?: string;
  desktopVersion: string;
  envDraft: Record<string, string>;
  setEnvDraftKey: (key: string, value: string) => void;
  refreshAll: () => Promise<void>;
  restartService: () => Promise<void>;
  /** Starts over in the onboarding wizard with a reloaded page. */
  startOver: () => void;
}

export function MaintenanceCards(p: MaintenanceProps) {
  const t = useT();
  const deps = p.deps ?? pageDeps;
  const ws = p.currentWorkspaceId;

  // Data root.
  const [roots, setRoots] = useState<RootDirInfo | null>(null);
  useEffect(() => {
    deps.invoke("get_root_dir_info").then(setRoots, () => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const [target, setTarget] = useState("");
  const [preflight, setPreflight] = useState<MigratePreflight | null>(null);
  const [busy, setBusy] = useState(false);
  const changeTarget = (v: string) => {
    setTarget(v);
    setPreflight(null);
  };
  const afterMove = async (r: RootDirInfo) => {
    setRoots(r);
    setPreflight(null);
    await p.refreshAll().catch(() => {});
    await p.restartService().catch(() => {});
  };
  const check = async () => {
    setBusy(true);
    setPreflight(await runPreflight(deps, target));
    setBusy(false);
  };
  // A move stops the local backend of the root before it copies: when it fails, the root stays
  // and the backend comes back as it was.
  const localRunning = async () => {
    if (!ws || currentRecord().kind !== "local") return false;
    const st = await deps.invoke("brivok_service_status", { workspaceId: ws }).catch(() => null);
    return !!st?.running;
  };
  const afterFailedMove = async (wasRunning: boolean) => {
    if (wasRunning && !(await localRunning())) await p.restartService().catch(() => {});
  };
  const migrate = async () => {
    if (!preflight) return;
    setBusy(true);
    const wasRunning = await localRunning();
    const r = await startMigration(deps, preflight, target);
    setBusy(false);
    if (r) await afterMove(r);
    else await afterFailedMove(wasRunning);
  };
  const backToDefault = async () => {
    setBusy(true);
    const wasRunning = await localRunning();
    const r = await restoreDefaultRoot(deps);
    setBusy(false);
    if (r) {
      setTarget("");
      await afterMove(r);
    } else await afterFailedMove(wasRunning);
  };

  // Backups.
  const [history, setHistory] = useState<BackupEntry[] | null>(null);
  const historyRead = useReadState();
  const backupPath = p.envDraft.BACKUP_PATH ?? "";
  const reloadHistory = () => historyRead.track(loadBackupHistory(deps, p.shouldUseHttpApi, p.httpApiBase), setHistory);

  const [resetOpen, setResetOpen] = useState(false);
  const paths = workspacePaths(p.workspaces, ws, roots?.currentRoot ?? "");

  return (
    <div className="maint">
      <section className="panel maint-card">
        <h3>{t("maint.backupTitle")}</h3>
        <div className="row">
          <button type="button" className="btn primary" disabled={!ws}
            onClick={async () => {
              if (ws && (await runBackup(deps, { workspaceId: ws, draft: p.envDraft, setDraftKey: p.setEnvDraftKey })))
                await reloadHistory();
            }}>
            {t("maint.backupNow")}
          </button>
          <button type="button" className="btn" disabled={!ws} onClick={() => ws && void restoreBackup(deps, ws)}>
            {t("maint.restore")}
          </button>
        </div>
        {backupPath && (
          <details onToggle={(e) => (e.currentTarget as HTMLDetailsElement).open && void reloadHistory()}>
            <summary>{t("maint.history")}</summary>
            <ListState state={historyRead.state} count={history?.length ?? 0} empty={<div className="muted">{t("maint.noHistory")}</div>}
              onRetry={() => void reloadHistory()} />
            {history?.map((b) => (
              <div key={b.filename} className="row">
                <span className="grow">{b.filename}</span>
                <span className="muted">{backupSizeText(b.size_bytes)}</span>
              </div>
            ))}
          </details>
        )}
      </section>

      <section className="panel maint-card">
        <h3>{t("maint.rootTitle")}</h3>
        <div className="muted">
          {t("maint.currentRoot")}: <code id="maint-current-root">{roots?.currentRoot ?? "—"}</code>
        </div>
        <div className="row">
          <input className="grow" value={target} disabled={busy} placeholder={t("maint.noTarget")}
            onChange={(e) => changeTarget(e.target.value)} />
          <button type="button" className="btn" disabled={busy}
            onClick={async () => {
              const d = await deps.pickFolder().catch(() => null);
              if (d) changeTarget(d);
            }}>
            {t("maint.browse")}
          </button>
          <button type="button" className="btn" disabled={busy || !target.trim()} onClick={() => void check()}>
            {t("maint.check")}
          </button>
        </div>
        {preflight && (
          <div className="maint-preflight" data-testid="preflight">
            <div>{t("maint.sourceSize")}: {mb1(preflight.sourceSizeMb)}</div>
            <div>{t("maint.targetFree")}: {freeSpaceText(preflight.targetFreeMb)}</div>
            <ul>
              {preflight.entries.map((e) => (
                <li key={e.name}>
                  <Icon name={e.isDir ? "folder" : "file"} /> {e.name}
                  {e.existsAtTarget ? t("maint.existsAtTarget") : ""} <span className="muted">{mb1(e.sizeMb)}</span>
                </li>
              ))}
            </ul>
            <div className={preflight.canMigrate ? "" : "error-text"}>{preflight.reason}</div>
          </div>
        )}
        <div className="row">
          <button type="button" className="btn primary" disabled={busy || !preflight?.canMigrate} onClick={() => void migrate()}>
            {t("maint.migrate")}
          </button>
          {roots?.customRoot && (
            <button type="button" className="btn" disabled={busy} onClick={() => void backToDefault()}>
              {t("maint.restoreDefault")}
            </button>
          )}
        </div>
      </section>

      <section className="panel maint-card">
        <SystemInfoCard deps={deps} serviceRunning={p.serviceRunning} shouldUseHttpApi={p.shouldUseHttpApi}
          httpApiBase={p.httpApiBase} desktopVersion={p.desktopVersion} />
        <button type="button" className="btn" disabled={!ws}
          onClick={() =>
            ws && void exportDiagnostic(deps, { workspaceId: ws, homeDir: p.homeDir, reachable: p.shouldUseHttpApi, base: p.httpApiBase })
          }>
          {t("maint.exportDiag")}
        </button>
      </section>

      <section className="panel maint-card">
        <h3>{t("maint.pathsTitle")}</h3>
        {(
          [
            ["maint.pathWorkspace", paths.workspace],
            ["maint.pathLogs", paths.logs],
            ["maint.pathIdentity", paths.identity],
          ] as const
        ).map(([label, path]) => (
          <div key={label} className="row">
            <span>{t(label)}</span>
            <code className="grow">{path}</code>
            <button type="button" className="btn" disabled={!path} onClick={() => void openFolder(deps, path, paths.workspace)}>
              {t("maint.openDir")}
            </button>
          </div>
        ))}
      </section>

      <section className="panel maint-card">
        <h3>{t("maint.resetTitle")}</h3>
        <button type="button" className="btn danger" onClick={() => setResetOpen(true)}>
          {t("maint.resetButton")}
        </button>
      </section>
      {resetOpen && (
        <ResetDialog onCancel={() => setResetOpen(false)}
          onConfirm={() => {
            setResetOpen(false);
            void runFactoryReset(deps, {
              clearStorage: () => localStorage.clear(),
              delay: (ms) => new Promise((r) => setTimeout(r, ms)),
              startOver: p.startOver,
            });
          }} />
      )}
    </div>
  );
}

/** System information: the backend's values on opening (silent on failure), the desktop version, and the load button. */
export function SystemInfoCard(p: {
  deps?: MaintDeps;
  serviceRunning: boolean;
  shouldUseHttpApi: boolean;
  httpApiBase: string;
  desktopVersion: string;
}) {
  const t = useT();
  const deps = p.deps ?? pageDeps;
  const [info, setInfo] = useState<InfoPair[]>([]);
  useEffect(() => {
    if (!p.shouldUseHttpApi) return;
    let live = true;
    deps
      .getJson(`${p.httpApiBase}/api/system-info`, 8000)
      .then((j) => live && setInfo(systemInfoPairs(j, { os: "OS", backend: "Backend" })))
      .catch(() => {});
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <>
      <h3>{t("maint.sysInfoTitle")}</h3>
      <dl className="maint-info">
        {[...info, ["Desktop", p.desktopVersion] as InfoPair].map(([k, v]) => (
          <div key={k} className="row">
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      <div className="row">
        <button type="button" className="btn" disabled={!p.serviceRunning}
          onClick={async () => {
            const r = await loadSystemInfo(deps, p.shouldUseHttpApi, p.httpApiBase);
            if (r) setInfo(r);
          }}>
          {t("maint.loadSysInfo")}
        </button>
        {!p.serviceRunning && <span className="muted">{t("maint.needService")}</span>}
      </div>
    </>
  );
}

export function ResetDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  const t = useT();
  const [typed, setTyped] = useState("");
  return (
    <Dialog id="reset-dialog" title={t("maint.resetDialogTitle")} onClose={onCancel}
      footer={
        <>
          <Button onClick={onCancel}>{t("maint.cancel")}</Button>
          <Button variant="danger" disabled={!resetConfirmEnabled(typed)} onClick={onConfirm}>
            {t("maint.resetConfirm")}
          </Button>
        </>
      }>
      <p>{t("maint.resetIntro")}</p>
      <ul>
        <li>{t("maint.resetItemWorkspaces")}</li>
        <li>{t("maint.resetItemRuntime")}</li>
        <li>{t("maint.resetItemLogs")}</li>
        <li>{t("maint.resetItemCli")}</li>
      </ul>
      <Field label={t("maint.resetPrompt")}>
        <input value={typed} autoComplete="off" spellCheck={false} onChange={(e) => setTyped(e.target.value)} />
      </Field>
    </Dialog>
  );
}

// The maintenance cards of the advanced configuration step and the CLI card of the tools step.
import { useEffect, useState } from "react";
import { useT } from "../../i18n";
import {
  askConfirm,
  invoke,
  openFileDialog,
  saveFileDialog,
  toastDismiss,
  toastError,
  toastLoading,
  toastSuccess,
} from "../../platform";
import { getConfirm, subscribeNotify } from "../../platform/notify";
import { backendJson } from "../../service/backend";
import {
  CLI_INITIAL,
  TEXT,
  backupSizeText,
  boxesFromStatus,
  cliLineColour,
  exportDiagnostic,
  freeSpaceText,
  loadBackupHistory,
  loadSystemInfo,
  mb1,
  openFolder,
  readCliStatus,
  registerCli,
  resetConfirmEnabled,
  restoreBackup,
  restoreDefaultRoot,
  runBackup,
  runFactoryReset,
  runPreflight,
  startMigration,
  systemInfoPairs,
  unregisterCli,
  workspacePaths,
  type BackupEntry,
  type CliBoxes,
  type CliStatus,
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
  confirm: (message) =>
    new Promise((resolve) => {
      let done = false;
      const finish = (v: boolean) => {
        if (done) return;
        done = true;
        off();
        resolve(v);
      };
      askConfirm(message, () => finish(true));
      const mine = getConfirm();
      // The dialog closed without running the action: a cancel (a confirm runs it right after closing).
      const off = subscribeNotify(() => {
        if (getConfirm() !== mine) queueMicrotask(() => finish(false));
      });
    }),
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
  const migrate = async () => {
    if (!preflight) return;
    setBusy(true);
    const r = await startMigration(deps, preflight, target);
    setBusy(false);
    if (r) await afterMove(r);
  };
  const backToDefault = async () => {
    setBusy(true);
    const r = await restoreDefaultRoot(deps);
    setBusy(false);
    if (r) {
      setTarget("");
      await afterMove(r);
    }
  };

  // Backups.
  const [history, setHistory] = useState<BackupEntry[] | null>(null);
  const backupPath = p.envDraft.BACKUP_PATH ?? "";
  const reloadHistory = async () => setHistory(await loadBackupHistory(deps, p.shouldUseHttpApi, p.httpApiBase));

  const [resetOpen, setResetOpen] = useState(false);
  const paths = workspacePaths(p.workspaces, ws, roots?.currentRoot ?? "");

  return (
    <div className="maint">
      <section className="panel maint-card">
        <h3>{t("maint.backupTitle")}</h3>
        <div className="row">
          <button type="button" className="btn primary" disabled={!ws}
            onClick={async () => {
              if (ws && (await runBackup(deps, { workspaceId: ws, draft: p.envDraft, setDraftKey: p.setEnvDraftKey })) && history)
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
            {history && history.length === 0 && <div className="muted">{t("maint.noHistory")}</div>}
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
          <input className="grow" value={target} disabled={busy} placeholder={TEXT.noTarget}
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
                  {e.isDir ? "📁" : "📄"} {e.name}
                  {e.existsAtTarget ? " (已存在)" : ""} <span className="muted">{mb1(e.sizeMb)}</span>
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
        {!p.serviceRunning && <span className="muted">{TEXT.needService}</span>}
      </div>
    </>
  );
}

export function ResetDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  const t = useT();
  const [typed, setTyped] = useState("");
  return (
    <div className="modal-backdrop" onClick={onCancel}>
      <div className="modal" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <h3>确认重置系统</h3>
        <p>此操作将永久删除以下所有数据，且无法恢复：</p>
        <ul>
          <li>所有工作区数据（对话记忆、会话、身份配置、.env）</li>
          <li>Python 运行时环境和已安装的模块</li>
          <li>所有日志文件</li>
          <li>CLI 配置和进程锁文件</li>
        </ul>
        <p>请输入 RESET 确认此操作：</p>
        <input value={typed} onChange={(e) => setTyped(e.target.value)} />
        <div className="modal-buttons">
          <button type="button" onClick={onCancel}>{t("common.cancel")}</button>
          <button type="button" className="danger" disabled={!resetConfirmEnabled(typed)} onClick={onConfirm}>
            确认重置
          </button>
        </div>
      </div>
    </div>
  );
}

export function CliCard({ deps = pageDeps }: { deps?: MaintDeps }) {
  const t = useT();
  const [status, setStatus] = useState<CliStatus | null>(null);
  const [boxes, setBoxes] = useState<CliBoxes>(CLI_INITIAL);
  const [line, setLine] = useState("");
  const [busy, setBusy] = useState(false);

  const refresh = async () => {
    const r = await readCliStatus(deps);
    if (r.status) {
      setStatus(r.status);
      setBoxes(boxesFromStatus(r.status));
    } else if (r.line) setLine(r.line);
  };
  useEffect(() => {
    void refresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const registered = status?.registeredCommands ?? [];
  const any = registered.length > 0;
  const run = async (op: () => Promise<{ line: string; called: boolean }>) => {
    setBusy(true);
    const r = await op();
    setLine(r.line);
    if (r.called) await refresh();
    setBusy(false);
  };
  const box = (k: keyof CliBoxes, label: string) => (
    <label className="switch-row">
      <input type="checkbox" checked={boxes[k]} onChange={(e) => setBoxes({ ...boxes, [k]: e.target.checked })} />
      <span>{label}</span>
    </label>
  );
  return (
    <section id="cli-card" className="panel maint-card cli-card">
      <h3>{t("maint.cliTitle")}</h3>
      <div className="muted">管理终端命令注册，注册后可在 CMD / PowerShell / 终端中直接使用 bv 或 brivok 命令。</div>
      {any && (
        <div className="maint-cli-status">
          <div>{registered.join(", ")}</div>
          <div>{status!.inPath ? "已在 PATH 中" : "未在 PATH 中"}</div>
          <div>目录: {status!.binDir}</div>
        </div>
      )}
      {box("brivok", "brivok — 完整命令")}
      {box("bv", "bv — 简短别名")}
      {box("path", "添加到系统 PATH")}
      <div className="row">
        <button type="button" className="btn primary" disabled={busy} onClick={() => void run(() => registerCli(deps, boxes))}>
          {any ? "更新注册" : "注册"}
        </button>
        {any && (
          <button type="button" className="btn" disabled={busy}
            onClick={() => void run(async () => ({ line: await unregisterCli(deps), called: true }))}>
            注销全部
          </button>
        )}
      </div>
      {line && <div className={`maint-cli-line ${cliLineColour(line)}`}>{line}</div>}
    </section>
  );
}

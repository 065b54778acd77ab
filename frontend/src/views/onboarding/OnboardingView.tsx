// The first-run wizard: the page switch and the actions that reach the program.
import { useEffect } from "react";
import { getLanguage, t, useT } from "../../i18n";
import { IS_DESKTOP, invoke, logger, toastError, toastSuccess } from "../../platform";
import { LOCAL_BASE, type ServiceController } from "../../service/control";
import type { ConfigPageProps } from "../config/ConfigView";
import { ZH_TASK_TEXTS, errorText, runOnboardingInstall, type InstallTexts } from "./install";
import { AgreementPage, CliPage, ImPage, LlmPage, WelcomePage } from "./ObPages";
import { DonePage, ProgressPage } from "./ObProgress";
import { EMPTY_LISTS, obStore, useOb } from "./state";
import { dotStates, phraseAccepted, prepareWorkspace, startConfig, type RootDirInfo, type WelcomeDeps } from "./welcome";
import "./onboarding.css";

export interface OnboardingProps {
  config: ConfigPageProps;
  controller: ServiceController;
  existingService: { version: string; pid: number | null } | null;
  venvDir: string;
  currentWorkspaceId: string | null;
  workspaceIds: string[];
  setWorkspaces(ids: string[], current: string): void;
  /** The data root in use changed (custom root applied or reset). */
  onRootChanged(root: string): void;
  refreshAll(): Promise<void>;
  enterApp(): void;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** The environment check of the welcome page; a failure keeps the last result. */
export async function refreshEnvCheck(): Promise<void> {
  if (!IS_DESKTOP) return;
  try {
    obStore.set({ envCheck: await invoke("check_environment") });
  } catch (e) {
    logger.warn("App", "check_environment failed", { error: errorText(e) });
  }
}

/** Back to the first page (Ctrl+Shift+O). */
export function resetOnboardingPage(): void {
  obStore.set({ page: "ob-welcome" });
}

function taskTexts(): InstallTexts {
  const out = { ...ZH_TASK_TEXTS };
  for (const k of Object.keys(out) as Array<keyof InstallTexts>) out[k] = t(`onboarding.tasks.${k}`, { names: "{{names}}" });
  return out;
}

export function OnboardingView(p: OnboardingProps) {
  const tr = useT();
  const ob = useOb();
  const ctl = p.controller;
  const welcomeDeps: WelcomeDeps = {
    isDesktop: IS_DESKTOP,
    invoke: (n, a) => invoke(n, a ?? {}),
    request: (url, ms) => ctl.request(url, ms),
    sleep,
    localBase: LOCAL_BASE,
    warn: (msg, extra) => logger.warn("App", msg, extra),
  };
  const go = (page: typeof ob.page) => obStore.set({ page });

  useEffect(() => {
    if (ob.page === "ob-welcome" && ob.root.open && !ob.root.loaded && IS_DESKTOP) {
      obStore.set((s) => ({ root: { ...s.root, loaded: true } }));
      invoke<RootDirInfo>("get_root_dir_info").then(
        (info) =>
          obStore.set((s) => ({
            root: {
              ...s.root,
              current: info.currentRoot,
              ...(info.customRoot ? { field: info.customRoot, applied: true } : {}),
            },
          })),
        () => {},
      );
    }
  }, [ob.page, ob.root.open, ob.root.loaded]);

  const setRoot = (patch: Partial<typeof ob.root>) => obStore.set((s) => ({ root: { ...s.root, ...patch } }));
  const applyRoot = async (reset: boolean) => {
    setRoot({ applying: true });
    try {
      const path = reset ? null : ob.root.field.trim();
      const info = await invoke<RootDirInfo>("set_custom_root_dir", { path, migrate: reset ? false : ob.root.migrate });
      setRoot(reset ? { current: info.currentRoot, field: "", applied: false } : { current: info.currentRoot, applied: true });
      p.onRootChanged(info.currentRoot);
      toastSuccess(reset ? tr("onboarding.welcome.rootDefault") + info.currentRoot : tr("onboarding.welcome.rootApplied", { path: info.currentRoot }));
      void refreshEnvCheck();
    } catch (e) {
      toastError(errorText(e));
    } finally {
      setRoot({ applying: false });
    }
  };

  const onStart = () =>
    void startConfig(
      welcomeDeps,
      { current: p.currentWorkspaceId, defaultName: tr("onboarding.defaultWorkspace"), venvDir: p.venvDir },
      {
        setWorkspaces: p.setWorkspaces,
        onEarlyUp: () => {
          ctl.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });
          ctl.setMode("remote", ctl.store.get().apiBaseUrl || LOCAL_BASE);
        },
        goAgreement: () => go("ob-agreement"),
      },
    );

  const onConnectExisting = async () => {
    if (!IS_DESKTOP) return;
    try {
      try {
        const r = await prepareWorkspace(welcomeDeps, p.currentWorkspaceId, tr("onboarding.defaultWorkspace"));
        p.setWorkspaces(r.ids, r.current);
      } catch {
        /* the service is usable without it */
      }
      ctl.setMode("local", LOCAL_BASE);
      ctl.store.set({ serviceStatus: { running: true, pid: p.existingService?.pid ?? null, pidFile: "" } });
      await ctl.refreshStatus("local", LOCAL_BASE, true);
      void ctl.probeEndpointHealth(LOCAL_BASE);
      p.enterApp();
    } catch (e) {
      logger.error("App", "obConnectExistingService failed", { error: errorText(e) });
    }
  };

  const onAgree = () => {
    if (phraseAccepted(ob.ack, getLanguage())) go("ob-llm");
    else obStore.set({ ackBad: true });
  };

  const onInstall = async () => {
    go("ob-progress");
    obStore.set({ running: true, error: false, tasks: [], log: [], plainLog: [], logPath: null });
    const draft = ctl.store.get().envDraft;
    const r = await runOnboardingInstall(
      {
        isDesktop: IS_DESKTOP,
        invoke: (n, a) => invoke(n, a ?? {}),
        request: (url, ms, init) => ctl.request(url, ms, init),
        sleep,
        now: () => new Date(),
        localBase: LOCAL_BASE,
        httpApiBase: () => ctl.httpApiBase(),
        texts: taskTexts(),
        onTasks: (tasks) => obStore.set({ tasks }),
        onLog: (text, stamped) => obStore.set((s) => ({ plainLog: [...s.plainLog, text], log: [...s.log, stamped] })),
        setWorkspaces: p.setWorkspaces,
        markRunning: ({ remote }) => {
          ctl.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });
          if (remote) ctl.setMode("remote", ctl.store.get().apiBaseUrl || LOCAL_BASE);
        },
        autostartEnabled: () => ctl.store.set({ autostartEnabled: true }),
        warn: (msg, extra) => logger.warn("App", msg, extra),
      },
      {
        lists: ob.lists,
        envDraft: draft,
        cli: ob.cli,
        venvDir: p.venvDir,
        workspaceIds: p.workspaceIds,
        currentWorkspaceId: p.currentWorkspaceId,
        defaultWorkspaceName: tr("onboarding.defaultWorkspace"),
      },
    );
    obStore.set({ running: false, error: r.error, logPath: r.logPath, page: "ob-done" });
  };

  const onEnter = () => {
    ctl.startGrace(15000);
    p.enterApp();
    p.refreshAll().catch(() => {});
    const refresh = () => ctl.refreshStatus("local", LOCAL_BASE, true).catch(() => {});
    void refresh();
    void ctl.probeEndpointHealth(LOCAL_BASE);
    setTimeout(() => void refresh(), 3000);
    setTimeout(() => void refresh(), 8000);
  };

  const config: ConfigPageProps = {
    ...p.config,
    wizardMode: true,
    onListsLoaded: (l) =>
      obStore.set({
        lists: {
          endpoints: l.endpoints as typeof EMPTY_LISTS.endpoints,
          compiler: l.compiler_endpoints as typeof EMPTY_LISTS.compiler,
          stt: l.stt_endpoints as typeof EMPTY_LISTS.stt,
        },
      }),
  };

  let body;
  switch (ob.page) {
    case "ob-welcome":
      body = (
        <WelcomePage ob={ob} existing={p.existingService} onStart={onStart} onConnect={() => void onConnectExisting()}
          onRecheck={() => void refreshEnvCheck()} setRoot={setRoot} onApply={() => void applyRoot(false)} onDefault={() => void applyRoot(true)} />
      );
      break;
    case "ob-agreement":
      body = <AgreementPage ob={ob} onAck={(v) => obStore.set({ ack: v, ackBad: false })} onConfirm={onAgree} onBack={() => go("ob-welcome")} />;
      break;
    case "ob-llm":
      body = <LlmPage config={config} hasEndpoints={ob.lists.endpoints.length > 0} onBack={() => go("ob-agreement")} onNext={() => go("ob-im")} />;
      break;
    case "ob-im":
      body = <ImPage config={config} onBack={() => go("ob-llm")} onNext={() => go("ob-cli")} />;
      break;
    case "ob-cli":
      body = (
        <CliPage cli={ob.cli} setCli={(c) => obStore.set((s) => ({ cli: { ...s.cli, ...c } }))} onBack={() => go("ob-im")}
          onInstall={() => void onInstall()} />
      );
      break;
    case "ob-progress":
      body = <ProgressPage ob={ob} />;
      break;
    default:
      body = <DonePage error={ob.error} onEnter={onEnter} />;
  }
  return (
    <div className="ob-screen" data-page={ob.page}>
      <div className="ob-card">
        <div className="ob-dots" aria-hidden="true">
          {dotStates(ob.page).map((s, i) => <span key={i} className={`ob-dot ${s}`} />)}
        </div>
        {body}
      </div>
    </div>
  );
}

// The first-run wizard: the page switch and the actions that reach the program.
import { useEffect, type ReactNode } from "react";
import { getLanguage, t, useT } from "../../i18n";
import { IS_DESKTOP, invoke, invokeByName, logger, toastError, toastSuccess, type CommandName } from "../../platform";
import { useApp } from "../../service/appContext";
import { LOCAL_BASE } from "../../service/backend/base";
import type { EnvManager } from "../../service/envManager";
import { usePageInfo, useStoreValue } from "../../service/hooks";
import { appStore } from "../../service/store";
import { ZH_TASK_TEXTS, errorText, runOnboardingInstall, type InstallTexts, type SavedEndpoint } from "./install";
import { AgreementPage, CliPage, ImPage, LlmPage, WelcomePage } from "./ObPages";
import { DonePage, ProgressPage } from "./ObProgress";
import { obStore, refreshEnvCheck, useOb } from "./state";

export { refreshEnvCheck, resetOnboardingPage } from "./state";
import { dotStates, phraseAccepted, prepareWorkspace, startConfig, type EnvironmentCheck, type WelcomeDeps } from "./welcome";
import "./onboarding.css";

export interface OnboardingProps {
  /** The LLM endpoint editor (its lists reach `obListsLoaded`). */
  llm: ReactNode;
  /** The IM step in wizard mode. */
  im: ReactNode;
  env: EnvManager;
  /** Shows the application at the status panel. */
  enterApp(): void;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const loose = <T,>(name: string, args?: Record<string, unknown>) => invokeByName(name as CommandName, args ?? {}) as Promise<T>;

/** The saved endpoint lists as the LLM editor read them (unchanged lists are not stored again). */
export function obListsLoaded(l: { endpoints: unknown[]; compiler_endpoints: unknown[]; stt_endpoints: unknown[] }): void {
  const lists = {
    endpoints: l.endpoints as SavedEndpoint[],
    compiler: l.compiler_endpoints as SavedEndpoint[],
    stt: l.stt_endpoints as SavedEndpoint[],
  };
  if (JSON.stringify(lists) !== JSON.stringify(obStore.get().lists)) obStore.set({ lists });
}

function taskTexts(): InstallTexts {
  const out = { ...ZH_TASK_TEXTS };
  for (const k of Object.keys(out) as Array<keyof InstallTexts>) out[k] = t(`onboarding.tasks.${k}`, { names: "{{names}}" });
  return out;
}

export function OnboardingView(p: OnboardingProps) {
  const tr = useT();
  const ob = useOb();
  const app = useApp();
  const ctl = app.controller;
  const info = usePageInfo();
  const existing = useStoreValue((s) => s.existingService);
  const envDraft = useStoreValue((s) => s.envDraft);
  const workspaceIds = info.workspaces.map((w) => w.id);
  const welcomeDeps: WelcomeDeps = {
    isDesktop: IS_DESKTOP,
    invoke: loose,
    request: (url, ms) => ctl.request(url, ms),
    sleep,
    localBase: LOCAL_BASE,
    warn: (msg, extra) => logger.warn("App", msg, extra),
  };
  const go = (page: typeof ob.page) => obStore.set({ page });
  const setWorkspaces = (ids: string[], current: string) =>
    appStore.set((s) => ({
      workspaces: ids.map((id) => s.workspaces.find((w) => w.id === id) ?? { id, name: id }),
      currentWorkspaceId: current,
    }));

  useEffect(() => {
    if (ob.page === "ob-welcome" && ob.root.open && !ob.root.loaded && IS_DESKTOP) {
      obStore.set((s) => ({ root: { ...s.root, loaded: true } }));
      invoke("get_root_dir_info").then(
        (r) =>
          obStore.set((s) => ({
            root: { ...s.root, current: r.currentRoot, ...(r.customRoot ? { field: r.customRoot, applied: true } : {}) },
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
      const r = await invoke("set_custom_root_dir", { path, migrate: reset ? false : ob.root.migrate });
      setRoot(reset ? { current: r.currentRoot, field: "", applied: false } : { current: r.currentRoot, applied: true });
      // The venv the wizard creates and starts lives in the root now in use.
      appStore.set({ currentRoot: r.currentRoot });
      toastSuccess(reset ? tr("onboarding.welcome.rootDefault") + r.currentRoot : tr("onboarding.welcome.rootApplied", { path: r.currentRoot }));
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
      { current: info.currentWorkspaceId, defaultName: tr("onboarding.defaultWorkspace"), venvDir: info.venvDir },
      {
        setWorkspaces,
        onEarlyUp: () => {
          // The early start's backend is the local one: the page joins it.
          ctl.joinLocal();
          appStore.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });
        },
        goAgreement: () => go("ob-agreement"),
      },
    );

  const onConnectExisting = async () => {
    if (!IS_DESKTOP) return;
    try {
      try {
        const r = await prepareWorkspace(welcomeDeps, info.currentWorkspaceId, tr("onboarding.defaultWorkspace"));
        setWorkspaces(r.ids, r.current);
      } catch {
        /* the service is usable without it */
      }
      ctl.joinLocal();
      appStore.set({ serviceStatus: { running: true, pid: existing?.pid ?? null, pidFile: "" } });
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
    const r = await runOnboardingInstall(
      {
        isDesktop: IS_DESKTOP,
        invoke: loose,
        request: (url, ms, init) => ctl.request(url, ms, init),
        sleep,
        now: () => new Date(),
        localBase: LOCAL_BASE,
        httpApiBase: () => ctl.httpApiBase(),
        texts: taskTexts(),
        onTasks: (tasks) => obStore.set({ tasks }),
        onLog: (text, stamped) => obStore.set((s) => ({ plainLog: [...s.plainLog, text], log: [...s.log, stamped] })),
        setWorkspaces,
        // The wizard's backend is the local one, whoever started it: the page joins it.
        markRunning: () => {
          ctl.joinLocal();
          appStore.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });
        },
        autostartEnabled: () => appStore.set({ autostartEnabled: true }),
        warn: (msg, extra) => logger.warn("App", msg, extra),
      },
      {
        lists: ob.lists,
        envDraft: appStore.get().envDraft,
        cli: ob.cli,
        venvDir: info.venvDir,
        workspaceIds,
        currentWorkspaceId: info.currentWorkspaceId,
        defaultWorkspaceName: tr("onboarding.defaultWorkspace"),
      },
    );
    obStore.set({ running: false, error: r.error, logPath: r.logPath, page: "ob-done" });
  };

  const onEnter = () => {
    ctl.startGrace(15000);
    p.enterApp();
    app.refreshAll().catch(() => {});
    const refresh = () => ctl.refreshStatus("local", LOCAL_BASE, true).catch(() => {});
    void refresh();
    void ctl.probeEndpointHealth(LOCAL_BASE);
    setTimeout(() => void refresh(), 3000);
    setTimeout(() => void refresh(), 8000);
  };

  let body;
  switch (ob.page) {
    case "ob-welcome":
      body = (
        <WelcomePage ob={ob} existing={existing} onStart={onStart} onConnect={() => void onConnectExisting()}
          onRecheck={() => void refreshEnvCheck()} setRoot={setRoot} onApply={() => void applyRoot(false)} onDefault={() => void applyRoot(true)} />
      );
      break;
    case "ob-agreement":
      body = <AgreementPage ob={ob} onAck={(v) => obStore.set({ ack: v, ackBad: false })} onConfirm={onAgree} onBack={() => go("ob-welcome")} />;
      break;
    case "ob-llm":
      body = <LlmPage editor={p.llm} hasEndpoints={ob.lists.endpoints.length > 0} onBack={() => go("ob-agreement")} onNext={() => go("ob-im")} />;
      break;
    case "ob-im":
      body = <ImPage step={p.im} env={p.env} envDraft={envDraft} onBack={() => go("ob-llm")} onNext={() => go("ob-cli")} />;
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
      body = <DonePage error={ob.error} tasks={ob.tasks} logPath={ob.logPath} onEnter={onEnter} />;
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

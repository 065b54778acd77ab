// The root view: screen selection, routes and the navigation frame. State lives in the store
// (service/store.ts); the root's actions reach the views through the app context.
import { Suspense, lazy, useCallback, useEffect, useMemo, useState } from "react";
import { t, useT } from "../i18n";
import {
  IS_DESKTOP,
  IS_LOCAL_WEB,
  IS_MOBILE_SHELL,
  askConfirm,
  getActiveServer,
  getActiveServerId,
  invoke,
  toastError,
} from "../platform";
import { installFetchInterceptor, rememberedRemoteBase } from "../service/backend";
import { AppContext, type AppActions } from "../service/appContext";
import { useAppState, useConnection } from "../service/hooks";
import { toggleMultiAgent, toggleViewDisabled } from "../service/nav";
import { refreshAll as readPlatform } from "../service/platformInfo";
import { appStore } from "../service/store";
import { useEnvManager, useServiceControl } from "../service/useServiceControl";
import { ConnectDialog, LoginOverlay, LoginScreen, PasswordBanner, ServerManagerScreen } from "./Connection";
import { ConfirmDialog, ErrorPanelHost, Toaster } from "./Notifications";
import { Banners } from "./Banners";
import { ServiceStartProvider } from "../ui";
import { copyToClipboard, openFileWithDefault, toastSuccess } from "../platform";
import { rootNotifier } from "./notifier";
import { Placeholder } from "./Placeholder";
import { ChatSlot } from "../views/chat/ChatSlot";
import { useFeedbackOpen } from "../views/feedback/openState";
import { viewDef, type StepId, type ViewId } from "./routes";
import { Sidebar } from "./Sidebar";
import { TopBar } from "./TopBar";
import { useConnectionFlow } from "./useConnection";
import { useLayout } from "./useLayout";
import { useRoutes } from "./useRoutes";
import { useStartup } from "./useStartup";
import { useWindowServer } from "./useWindowServer";
import { RootConflictDialog, ViewContent } from "./ViewContent";

// Screens and dialogs that are not part of the first screen load when first shown.
const OnboardingScreen = lazy(() => import("./OnboardingScreen").then((m) => ({ default: m.OnboardingScreen })));
const RestartOverlay = lazy(() => import("../views/config/ConfigView").then((m) => ({ default: m.RestartOverlay })));
const FeedbackDialog = lazy(() => import("../views/feedback/FeedbackDialog").then((m) => ({ default: m.FeedbackDialog })));

function readStoreVisible(): boolean {
  try {
    return localStorage.getItem("brivok_storeVisible") === "true";
  } catch {
    return false;
  }
}

function Loading() {
  return (
    <div className="screen-center">
      <div className="spinner" />
      <div>Loading...</div>
    </div>
  );
}

export function AppRoot() {
  const tr = useT();
  const s = useAppState();
  const conn = useConnection();
  const running = s.serviceStatus?.running === true;
  const layout = useLayout();
  const [storeVisible, setStoreVisible] = useState(readStoreVisible());
  const [feedbackOpen, setFeedbackOpen] = useFeedbackOpen(running);
  // Mounted from its first opening on, so that it keeps its state like an always-mounted dialog.
  const [feedbackSeen, setFeedbackSeen] = useState(false);
  if (feedbackOpen && !feedbackSeen) setFeedbackSeen(true);

  const { controller, updates } = useServiceControl({ notify: rootNotifier, overlayShown: s.restartOverlay !== null });
  const refreshAll = useCallback(() => readPlatform(appStore, invoke, IS_DESKTOP), []);
  const refreshStatus = useCallback(
    (opts?: { force?: boolean }) => controller.refreshStatus(undefined, undefined, opts?.force ?? false),
    [controller],
  );
  const onChosen = useCallback(
    (v: ViewId) => {
      layout.setMobileOpen(false);
      if (v === "status") void refreshStatus({ force: true });
    },
    [layout, refreshStatus],
  );
  const routes = useRoutes(onChosen);

  const env = useEnvManager(controller);

  const flow = useConnectionFlow(controller, env, refreshAll);
  // A window opened for a server (the organisation editor's pop-up) connects itself to it.
  useWindowServer({ connectRemote: flow.connectRemote, joinLocal: controller.localChosen });
  const startup = useStartup({
    controller,
    refreshAll,
    routed: routes.routed,
    setView: routes.setView,
    gateKey: `${flow.gate}|${IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : ""}`,
  });

  useEffect(() => {
    const on = () => setStoreVisible(readStoreVisible());
    window.addEventListener("storage", on);
    return () => window.removeEventListener("storage", on);
  }, []);

  const actions: AppActions = useMemo(
    () => ({
      controller,
      updates,
      env,
      refreshAll,
      refreshStatus,
      navigate: (v, step) => {
        routes.setView(v as ViewId);
        if (step) routes.setStepId(step as StepId);
      },
      toggleViewDisabled: (id, off) =>
        toggleViewDisabled(appStore, controller.shouldUseHttpApi() ? controller.api : null, id, off),
      setInstalled: (installed, ready) => appStore.set({ backendInstalled: installed, envReady: ready }),
      askConfirm,
    }),
    [controller, updates, env, refreshAll, refreshStatus, routes.setView, routes.setStepId],
  );

  const startService = async () => {
    const ws = s.currentWorkspaceId ?? s.workspaces[0]?.id;
    if (!ws) {
      toastError(t("topbar.noWorkspaceSet"));
      return;
    }
    await controller.startLocalServiceWithConflictCheck(ws).catch((e) => toastError(e));
  };
  const workspacePath = s.workspaces.find((w) => w.id === s.currentWorkspaceId)?.path ?? null;
  const openServiceLog = IS_DESKTOP && workspacePath
    ? () => void openFileWithDefault(serviceLogPath(workspacePath)).catch((e) => toastError(e))
    : null;
  // Leaving a login screen over the page: the desktop's goes back (or leaves the remote whose
  // session ended); the mobile shell's ended session offers its server manager; the web page's own
  // server has none other to go to.
  const leaveLogin = IS_DESKTOP
    ? flow.leaveRemoteLogin
    : IS_MOBILE_SHELL && flow.remoteLoginExpired
      ? () => flow.setServerManagerOpen(true)
      : undefined;
  const reloadAfterWorkspaceChange = async () => {
    await refreshAll();
    await refreshStatus({ force: true });
  };

  const overlays = (
    <>
      {s.restartOverlay !== null && (
        <Suspense fallback={null}>
          <RestartOverlay phase={s.restartOverlay} />
        </Suspense>
      )}
      <ConfirmDialog />
      <ErrorPanelHost openLog={openServiceLog} />
      <Toaster />
    </>
  );

  // Screen selection, first match wins.
  if (startup.loading) return <Loading />;
  if (routes.view === "onboarding")
    return (
      <AppContext.Provider value={actions}>
        <Suspense fallback={<Loading />}>
          <OnboardingScreen enterApp={() => routes.chooseView("status")} />
        </Suspense>
        {overlays}
      </AppContext.Provider>
    );
  if (IS_MOBILE_SHELL && (flow.gate === "servers" || flow.serverManagerOpen))
    return (
      <>
        <ServerManagerScreen activeServerId={getActiveServerId()} onConnect={(sv) => void flow.connectSaved(sv)}
          onDone={getActiveServer() ? () => flow.setServerManagerOpen(false) : undefined} manageModeInit={flow.serverManagerOpen} />
        {overlays}
      </>
    );
  if (!IS_DESKTOP && !IS_LOCAL_WEB && flow.gate === "checking") return <Loading />;
  if (!IS_DESKTOP && !IS_LOCAL_WEB && flow.gate === "login")
    return (
      <>
        <LoginScreen apiBaseUrl={conn.apiBaseUrl} onLoginSuccess={() => { installFetchInterceptor(); flow.setGate("ok"); }}
          onPreview={() => flow.setGate("preview")} onSwitchServer={IS_MOBILE_SHELL ? () => flow.setServerManagerOpen(true) : undefined} />
        {overlays}
      </>
    );

  const { view, stepId } = routes;
  const def = viewDef(view);
  const off = def && def.off !== "none" && s.disabledViews.includes(view);
  return (
    <AppContext.Provider value={actions}>
    <ServiceStartProvider start={startService}>
      <div className={`shell${layout.isMobile ? " mobile" : ""}`}>
        {flow.gate === "preview" && (
          <div className="banner preview">
            <span>{tr("web.preview")}</span>
            <button type="button" className="btn" onClick={() => flow.setGate("login")}>{tr("web.goConnect")}</button>
          </div>
        )}
        {layout.isMobile && layout.mobileOpen && <div className="sidebar-backdrop" onClick={() => layout.setMobileOpen(false)} />}
        <Sidebar view={view} stepId={stepId} collapsed={layout.collapsed} setCollapsed={layout.setCollapsed} mobileOpen={layout.mobileOpen}
          isMobile={layout.isMobile} onChooseView={routes.chooseView} onChooseStep={routes.chooseStep} disabledViews={s.disabledViews}
          multiAgentEnabled={s.multiAgentEnabled} onToggleMultiAgent={(v) => void toggleMultiAgent(appStore, controller.api, v)}
          storeVisible={storeVisible} desktopVersion={s.desktopVersion} backendVersion={s.backendVersion} serviceRunning={running}
          platformLine={{ ok: s.platformOk, text: s.platformInfo ? [s.platformInfo.os, s.platformInfo.arch].filter(Boolean).join(" · ") : "" }}
          onFeedback={() => setFeedbackOpen(true)} />
        <div className="main">
          <TopBar isMobile={layout.isMobile} onOpenSidebar={() => layout.setMobileOpen(true)} onOpenServerManager={() => flow.setServerManagerOpen(true)}
            workspaces={s.workspaces} currentWorkspaceId={s.currentWorkspaceId}
            onSwitchWorkspace={(id) => void controller.onSwitchWorkspace(id, reloadAfterWorkspaceChange)}
            onCreateWorkspace={(id, name) => void controller.onCreateWorkspace(id, name, reloadAfterWorkspaceChange)}
            serviceRunning={running} servicePhase={s.servicePhase} apiBaseUrl={conn.apiBaseUrl}
            endpointCount={s.endpointSummary.length} remote={conn.dataMode === "remote"} onLogout={() => void flow.doLogout()}
            onDisconnect={flow.disconnect} onConnect={() => flow.setConnectOpen(true)} onStart={() => void startService()}
            onRefresh={() => {
              refreshAll().catch((e) => toastError(e));
              void refreshStatus({ force: true });
            }} />
          {flow.pwBanner && (
            <PasswordBanner narrow={layout.isMobile} onDismiss={flow.dismissBanner}
              onGo={() => { flow.dismissBanner(); routes.chooseStep("advanced"); }} />
          )}
          <Banners state={s} controller={controller} updates={updates} isDesktop={IS_DESKTOP} desktopVersion={s.desktopVersion}
            copy={copyToClipboard} success={(text) => void toastSuccess(text)} />
          <div className="content">
            {/* The chat panel stays mounted; it is only hidden while another view shows. */}
            <div className="view-slot" hidden={view !== "chat"}>
              <ChatSlot visible={view === "chat"} />
            </div>
            {view !== "chat" && (s.platformInfo === null ? (
              <div className="panel card-center">{tr("common.processing")}</div>
            ) : (
              <div className="view-slot">
                {def?.off === "switch" && (
                  <label className="switch-row view-switch">
                    <input type="checkbox" checked={!off} onChange={(e) => actions.toggleViewDisabled(view, !e.target.checked)} />
                    <span>{tr(off ? "common.disabledLabel" : "common.enabledLabel", { label: tr(def.label) })}</span>
                  </label>
                )}
                {off ? <div className="panel dimmed-card">{tr(def!.offText!)}</div> : <ViewContent view={view} stepId={stepId} />}
              </div>
            ))}
          </div>
        </div>
        {/* The status body draws its own conflict dialog; elsewhere the root does. */}
        {s.conflict && view !== "status" && <RootConflictDialog />}
        {feedbackSeen && (
          <Suspense fallback={null}>
            <FeedbackDialog open={feedbackOpen} onClose={() => setFeedbackOpen(false)} apiBase={conn.httpApiBase} />
          </Suspense>
        )}
        {flow.connectOpen && (
          <ConnectDialog initial={conn.dataMode === "remote" ? conn.apiBaseUrl : rememberedRemoteBase() || conn.apiBaseUrl}
            connectingTo={flow.connectingTo} onCancel={flow.cancelConnect} onConfirm={(u) => void flow.connectRemote(u)} />
        )}
        {/* A connect's login screen and that of a session that ended show over the page, which stays as it was. */}
        {flow.loginShown && (
          <LoginOverlay key={flow.remoteLoginAttempt?.id ?? "expired"} apiBaseUrl={flow.remoteLoginUrl ?? ""} attempt={flow.remoteLoginFor}
            onLoginSuccess={flow.remoteLoggedIn} onSwitchServer={leaveLogin} escapeLeaves={!flow.remoteLoginExpired} />
        )}
        {overlays}
      </div>
    </ServiceStartProvider>
    </AppContext.Provider>
  );
}

/** The service log of a workspace folder (the program writes it there). */
export function serviceLogPath(workspacePath: string): string {
  const sep = workspacePath.includes("\\") && !workspacePath.includes("/") ? "\\" : "/";
  return `${workspacePath.replace(/[\\/]+$/, "")}${sep}logs${sep}brivok-serve.log`;
}

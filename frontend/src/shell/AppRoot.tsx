// The root view: shared state, screen selection, routes and the navigation frame.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { t, useT, type TextKey } from "../i18n";
import {
  API_BASE_KEY,
  AUTH_EXPIRED_EVENT,
  IS_DESKTOP,
  IS_LOCAL_WEB,
  IS_MOBILE_SHELL,
  IS_WEB,
  LOCAL_BASE,
  PW_BANNER_KEY,
  apiFetch,
  askConfirm,
  checkAuth,
  clearAccessToken,
  computeHttpApiBase,
  computeShouldUseHttpApi,
  errorText,
  getActiveServer,
  getActiveServerId,
  getAppVersion,
  initialApiBaseUrl,
  initialDataMode,
  installFetchInterceptor,
  invoke,
  isPasswordUserSet,
  listen,
  logger,
  logout,
  onWsEvent,
  reconnectWsNow,
  setDesktopRemoteMode,
  toastError,
  toastSuccess,
  type DataMode,
  type SavedServer,
} from "../platform";
import { useServiceControl } from "../service/useServiceControl";
import type { Notifier, ServiceController } from "../service/control";
import type { ServiceState } from "../service/store";
import type { UpdateFlow } from "../service/updates";
import { ConflictDialog, StatusBody } from "../views/status/StatusBody";
import { copyToClipboard, openFileWithDefault, toastDismiss, toastLoading, toastWarning } from "../platform";
import { ConnectDialog, LoginScreen, PasswordBanner, ServerManagerScreen } from "./Connection";
import { ConfirmDialog, Toaster } from "./Notifications";
import { Placeholder } from "./Placeholder";
import { IdentityView } from "../views/agent/IdentityView";
import { parseHash, viewDef, viewToHash, type StepId, type ViewId } from "./routes";
import { venvDirOf } from "./paths";
import { Sidebar } from "./Sidebar";
import { TopBar } from "./TopBar";
import { WebPasswordPanel } from "./WebPasswordPanel";
import {
  GRACE_MS,
  ResumeGate,
  decideStartView,
  detectExistingService,
  quitFailedText,
  runStartSequence,
  type ExistingService,
} from "../startup/startFlow";
import { ConfigView, RestartOverlay, type ConfigPageProps } from "../views/config/ConfigView";
import { EnvManager, type EnvContext } from "../views/config/envManager";
import { applyAndRestart, restartToApply, type OverlayPhase, type RestartDeps } from "../views/config/restart";
import type { PlatformInfo, ViewProps, WorkspaceInfo } from "./types";
import { ChatSlot } from "../views/chat/ChatSlot";

const WEB_PLATFORM: PlatformInfo = { os: "web", arch: "", homeDir: "", brivokRootDir: "" };
const STATUS_EVENTS = new Set(["service_status_changed", "skills:changed", "im:channel_status", "im:new_message"]);

type Gate = "checking" | "ok" | "login" | "preview" | "servers";

function readStoreVisible(): boolean {
  try {
    return localStorage.getItem("brivok_storeVisible") === "true";
  } catch {
    return false;
  }
}

function bannerDismissed(): boolean {
  try {
    return localStorage.getItem(PW_BANNER_KEY) === "1";
  } catch {
    return false;
  }
}

function initialRoute(): { view: ViewId; step: StepId; routed: ViewId | null } {
  const m = parseHash(window.location.hash);
  return { view: m?.view ?? (IS_DESKTOP ? "status" : "chat"), step: m?.step ?? "llm", routed: m?.view ?? null };
}

function writeHash(hash: string | null): void {
  const { pathname, search } = window.location;
  if (hash === null) window.history.replaceState(null, "", pathname + search);
  else if (window.location.hash !== hash) window.location.hash = hash;
}

export function AppRoot() {
  const tr = useT();
  const init = useMemo(initialRoute, []);
  const [view, setView] = useState<ViewId>(init.view);
  const [stepId, setStepId] = useState<StepId>(init.step);
  const [loading, setLoading] = useState(IS_DESKTOP);
  const [platformInfo, setPlatformInfo] = useState<PlatformInfo | null>(null);
  const [platformOk, setPlatformOk] = useState<boolean | undefined>(undefined);
  const [workspaces, setWorkspaces] = useState<WorkspaceInfo[]>([]);
  const [currentWorkspaceId, setCurrentWorkspaceId] = useState<string | null>(null);
  const [dataMode, setDataMode] = useState<DataMode>(initialDataMode());
  const [apiBaseUrl, setApiBaseUrl] = useState<string>(initialApiBaseUrl());
  const [disabledViews, setDisabledViews] = useState<string[]>([]);
  const [multiAgentEnabled, setMultiAgentEnabled] = useState(false);
  const [storeVisible, setStoreVisible] = useState(readStoreVisible());
  const [desktopVersion, setDesktopVersion] = useState("0.0.0");
  const [collapsed, setCollapsed] = useState(false);
  const [isMobile, setIsMobile] = useState(window.innerWidth <= 768);
  const [mobileOpen, setMobileOpen] = useState(false);
  const [gate, setGate] = useState<Gate>(() =>
    IS_DESKTOP || IS_LOCAL_WEB ? "ok" : IS_MOBILE_SHELL && !getActiveServer() ? "servers" : "checking",
  );
  const [serverManagerOpen, setServerManagerOpen] = useState(false);
  const [remoteLoginUrl, setRemoteLoginUrl] = useState<string | null>(null);
  const [connectOpen, setConnectOpen] = useState(false);
  const [pwBanner, setPwBanner] = useState(false);
  const [existingService, setExistingService] = useState<ExistingService | null>(null);
  const [backendInstalled, setBackendInstalled] = useState(false);
  const [envReady, setEnvReady] = useState(false);
  const autoCollapsed = useRef(false);
  const [overlay, setOverlay] = useState<OverlayPhase>(null);

  const workspaceView = useMemo(
    () => ({
      currentWorkspaceId,
      workspaceIds: workspaces.map((w) => w.id),
      venvDir: venvDirOf(platformInfo?.brivokRootDir),
      platformLoaded: platformInfo !== null,
      desktopVersion,
    }),
    [currentWorkspaceId, workspaces, platformInfo, desktopVersion],
  );
  const { controller, updates, state: svc } = useServiceControl({
    notify: rootNotifier,
    workspace: workspaceView,
    mode: {
      dataMode,
      apiBaseUrl,
      set: (m, b) => {
        setDataMode(m);
        setApiBaseUrl(b);
      },
    },
    overlayShown: overlay !== null,
  });
  const serviceStatus = svc.serviceStatus;
  const setServiceStatus = useCallback(
    (st: ViewProps["serviceStatus"]) => controller.store.set({ serviceStatus: st }),
    [controller],
  );
  const refreshStatus = useCallback(
    (opts?: { force?: boolean }) => controller.refreshStatus(undefined, undefined, opts?.force ?? false),
    [controller],
  );
  const running = !!serviceStatus?.running;
  const httpApiBase = computeHttpApiBase(dataMode, apiBaseUrl);
  const shouldUseHttpApi = computeShouldUseHttpApi(dataMode, running);

  // The `.env` draft shared by the configuration pages and the status panel.
  const envCtx = useRef<EnvContext>({ workspaceId: null, shouldUseHttpApi: false, httpApiBase: "" });
  envCtx.current = { workspaceId: currentWorkspaceId, shouldUseHttpApi, httpApiBase };
  const envManager = useMemo(
    () =>
      new EnvManager(
        {
          isDesktop: IS_DESKTOP,
          invoke: (name, args) => invoke(name, args ?? {}),
          fetch: (url, init) => apiFetch(url, init),
          warn: (msg, extra) => logger.warn("Config", msg, extra),
          warnToast: (text) => void toastWarning(text, 6000),
        },
        controller.store,
        () => envCtx.current,
      ),
    [controller],
  );
  useEffect(() => {
    if (IS_DESKTOP && platformInfo === null) return;
    if (!currentWorkspaceId && dataMode !== "remote") return;
    envManager
      .ensureEnvLoaded(dataMode === "remote" ? null : currentWorkspaceId)
      .catch((e) => logger.warn("Config", "loading .env failed", { error: errorText(e) }));
  }, [envManager, currentWorkspaceId, dataMode, platformInfo === null]);

  const restartCtx = useRef({ ws: workspaces, cur: currentWorkspaceId, dataMode, apiBaseUrl, venv: "" });
  restartCtx.current = { ws: workspaces, cur: currentWorkspaceId, dataMode, apiBaseUrl, venv: venvDirOf(platformInfo?.brivokRootDir) };
  const restartDeps = (): RestartDeps => ({
    isDesktop: IS_DESKTOP,
    invoke: (name, args) => invoke(name, args ?? {}),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    now: () => Date.now(),
    controller,
    setOverlay,
    success: (text) => void toastSuccess(text),
    error: (text) => void toastError(text),
  });
  const restartContext = () => {
    const c = restartCtx.current;
    return {
      base: controller.httpApiBase(),
      apiBaseUrl: c.apiBaseUrl || controller.httpApiBase(),
      dataMode: c.dataMode,
      venvDir: c.venv,
      workspaceId: c.cur,
      firstWorkspaceId: c.ws[0]?.id ?? null,
    };
  };
  const restartForConfig = () => restartToApply(restartDeps(), restartContext());
  const applyKeysAndRestart = (keys: string[]) =>
    applyAndRestart(restartDeps(), restartContext(), () => envManager.saveEnvKeys(keys));

  const refreshAll = useCallback(async () => {
    if (!IS_DESKTOP) {
      setPlatformInfo(WEB_PLATFORM);
      setCurrentWorkspaceId((c) => c ?? "default");
      return;
    }
    try {
      setPlatformInfo(await invoke<PlatformInfo>("get_platform_info"));
      setPlatformOk(true);
    } catch (e) {
      setPlatformOk(false);
      throw e;
    }
    setWorkspaces(await invoke<WorkspaceInfo[]>("list_workspaces"));
    setCurrentWorkspaceId(await invoke<string | null>("get_current_workspace_id"));
  }, []);

  // Mount: boot card, readiness, versions, first data.
  useEffect(() => {
    document.getElementById("boot")?.remove();
    window.dispatchEvent(new Event("brivok_app_ready"));
    getAppVersion().then(setDesktopVersion, () => setDesktopVersion("1.10.5"));
    if (!IS_WEB)
      invoke<boolean>("autostart_is_enabled").then(
        (v) => controller.store.set({ autostartEnabled: v }),
        () => {},
      );
    if (IS_WEB)
      refreshAll().catch((e) => logger.warn("App", "refreshAll failed", { error: errorText(e) }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The onboarding: welcome page, the service already answering, the environment check.
  const openOnboarding = useCallback(() => {
    setView("onboarding");
    void detectExistingService(controller, controller.localBase).then((r) => {
      if (r !== undefined) setExistingService(r);
    });
    invoke("check_environment").catch(() => {});
  }, [controller]);

  // First-run decision: the onboarding, the routed view or the status panel.
  useEffect(() => {
    if (!IS_DESKTOP) return;
    let live = true;
    void decideStartView({ invoke }, init.routed).then((v) => {
      if (!live) return;
      if (v === "onboarding") openOnboarding();
      else if (v) setView(v);
      setLoading(false);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Start sequence (not on the web page): machine state and the program's own backend start.
  useEffect(() => {
    if (IS_WEB) return;
    let live = true;
    runStartSequence(
      { invoke, sleep: (ms) => new Promise((r) => setTimeout(r, ms)), alive: () => live },
      controller,
      {
        refreshAll: async () => {
          await refreshAll();
        },
        venvDir: async () => venvDirOf((await invoke<PlatformInfo>("get_platform_info")).brivokRootDir),
        currentWorkspaceId: () => invoke<string | null>("get_current_workspace_id"),
        setInstalled: (v) => {
          setBackendInstalled(v);
          setEnvReady(v);
        },
      },
      controller.localBase,
    ).catch((e) => toastError(e));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Program events and the forced onboarding key.
  useEffect(() => {
    const offs: Array<Promise<() => void>> = [
      listen<unknown>("app-launch-mode", (p) => {
        if (p === "first-run") openOnboarding();
      }),
      listen<unknown>("open_status", () => {
        setView("status");
        controller.refreshStatus(undefined, undefined, true).catch(() => {});
      }),
      listen<unknown>("quit_failed", (p) => {
        setView("status");
        toastError(quitFailedText(p));
        void controller.refreshStatus(undefined, undefined, true);
      }),
      listen<unknown>("pip_install_event", () => {}),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && e.key === "O") {
        e.preventDefault();
        setExistingService(null);
        openOnboarding();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      for (const off of offs) off.then((f) => f(), () => {});
    };
  }, [controller, openOnboarding]);

  // Resume: the window became visible again (at most once per 3 s).
  useEffect(() => {
    const gate = new ResumeGate();
    const on = () => {
      if (document.visibilityState !== "visible" || !gate.take(Date.now())) return;
      controller.startGrace(GRACE_MS);
      reconnectWsNow();
      window.dispatchEvent(new Event("brivok_app_resumed"));
      logger.info("App", "Resumed from background");
    };
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, [controller]);

  // The first status refresh once the platform information is known (at once outside the desktop).
  const platformLoaded = platformInfo !== null;
  useEffect(() => {
    if (platformLoaded || !IS_DESKTOP) void refreshStatus({ force: true });
  }, [platformLoaded, refreshStatus]);

  // Routes: hash changes and navigation messages.
  useEffect(() => {
    const onHash = () => {
      const m = parseHash(window.location.hash);
      if (!m) return;
      setView(m.view);
      if (m.step) setStepId(m.step);
    };
    const onMsg = (e: MessageEvent) => {
      const d = e.data as { type?: unknown; hash?: unknown } | null;
      if (d && typeof d === "object" && d.type === "brivok-navigate" && typeof d.hash === "string") window.location.hash = d.hash;
    };
    window.addEventListener("hashchange", onHash);
    window.addEventListener("message", onMsg);
    return () => {
      window.removeEventListener("hashchange", onHash);
      window.removeEventListener("message", onMsg);
    };
  }, []);

  // Layout: mobile width, auto-collapse between 769 and 980 px, visual viewport height.
  useEffect(() => {
    const onResize = () => {
      const w = window.innerWidth;
      const mobile = w <= 768;
      setIsMobile(mobile);
      if (mobile) setMobileOpen(false);
      if (w > 768 && w <= 980 && !autoCollapsed.current) {
        autoCollapsed.current = true;
        setCollapsed(true);
      } else if (w > 980 && autoCollapsed.current) {
        autoCollapsed.current = false;
        setCollapsed(false);
      }
    };
    window.addEventListener("resize", onResize);
    const vv = window.visualViewport;
    const onViewport = () => {
      if (!vv) return;
      document.documentElement.style.setProperty("--app-height", `${vv.height}px`);
      if (Math.abs(vv.height - window.innerHeight) <= 1) window.scrollTo(0, 0);
    };
    vv?.addEventListener("resize", onViewport);
    vv?.addEventListener("scroll", onViewport);
    onViewport();
    return () => {
      window.removeEventListener("resize", onResize);
      vv?.removeEventListener("resize", onViewport);
      vv?.removeEventListener("scroll", onViewport);
    };
  }, []);

  useEffect(() => {
    const on = () => setStoreVisible(readStoreVisible());
    window.addEventListener("storage", on);
    return () => window.removeEventListener("storage", on);
  }, []);

  // Start-up gate outside the desktop.
  const runGate = useCallback(async (base: string) => {
    if (IS_LOCAL_WEB) {
      try {
        const r = await fetch("/api/auth/check", { signal: AbortSignal.timeout(5000) });
        const j = (await r.json()) as { password_user_set?: boolean };
        setPwBanner(j.password_user_set === false && !bannerDismissed());
      } catch {
        /* no banner */
      }
      return;
    }
    if (IS_DESKTOP) return;
    if (IS_MOBILE_SHELL && !getActiveServer()) {
      setGate("servers");
      return;
    }
    setGate("checking");
    if (await checkAuth(base)) {
      installFetchInterceptor();
      setPwBanner(!isPasswordUserSet() && !bannerDismissed());
      setGate("ok");
    } else setGate("login");
  }, []);

  useEffect(() => {
    void runGate(IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "");
    const onExpired = () => {
      if (IS_DESKTOP) setRemoteLoginUrl((u) => u ?? apiBaseRef.current);
      else setGate("login");
    };
    window.addEventListener(AUTH_EXPIRED_EVENT, onExpired);
    return () => window.removeEventListener(AUTH_EXPIRED_EVENT, onExpired);
  }, [runGate]);
  const apiBaseRef = useRef(apiBaseUrl);
  apiBaseRef.current = apiBaseUrl;

  // Web page and mobile shell: what a successful login loads (again for a new login or server).
  const activeUrl = IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "";
  useEffect(() => {
    if (IS_DESKTOP || gate !== "ok") return;
    let live = true;
    const base = activeUrl;
    void (async () => {
      await refreshAll().catch(() => {});
      if (!live) return;
      if (IS_WEB) setApiBaseUrl("");
      controller.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });
      try {
        const r = await controller.request(`${base}/api/health`, 3000);
        const j = r.ok ? ((await r.json()) as { version?: unknown }) : null;
        if (live && typeof j?.version === "string" && j.version) controller.store.set({ backendVersion: j.version });
      } catch {
        /* no version */
      }
      if (!live) return;
      await controller.refreshStatus("local", base, true).catch(() => {});
      void controller.probeEndpointHealth(base);
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [gate, activeUrl]);

  // Navigation data from the backend.
  useEffect(() => {
    if (!shouldUseHttpApi) return;
    let live = true;
    fetch(`${httpApiBase}/api/config/disabled-views`, { signal: AbortSignal.timeout(10000) })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((j: { disabled_views?: string[] }) => live && setDisabledViews(Array.isArray(j.disabled_views) ? j.disabled_views : []))
      .catch(() => {});
    fetch(`${httpApiBase}/api/config/agent-mode`, { signal: AbortSignal.timeout(10000) })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((j: { multi_agent_enabled?: boolean }) => live && setMultiAgentEnabled(j.multi_agent_enabled === true))
      .catch((e) => logger.warn("App", "Failed to fetch agent mode", { error: errorText(e) }));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running, dataMode, apiBaseUrl]);

  // Server events: a status refresh 2 s after the last relevant one.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const off = onWsEvent((event) => {
      if (!STATUS_EVENTS.has(event)) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => void refreshStatus({ force: true }), 2000);
    });
    return () => {
      off();
      if (timer) clearTimeout(timer);
    };
  }, [refreshStatus, dataMode, apiBaseUrl, gate]);

  const toggleViewDisabled = useCallback(
    (id: ViewId, off: boolean) => {
      setDisabledViews((prev) => {
        const next = off ? [...new Set([...prev, id])] : prev.filter((v) => v !== id);
        if (shouldUseHttpApi) {
          fetch(`${httpApiBase}/api/config/disabled-views`, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ views: next }),
          }).catch(() => {});
        }
        return next;
      });
    },
    [shouldUseHttpApi, httpApiBase],
  );

  const toggleMultiAgent = async (enabled: boolean) => {
    try {
      const r = await fetch(`${httpApiBase}/api/config/agent-mode`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ enabled }),
      });
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      setMultiAgentEnabled(enabled);
    } catch (e) {
      logger.error("App", "Failed to toggle agent mode", { error: errorText(e) });
    }
  };

  const chooseView = (v: ViewId) => {
    setView(v);
    setMobileOpen(false);
    writeHash(viewToHash(v));
    if (v === "status") void refreshStatus({ force: true });
  };

  const chooseStep = (s: StepId) => {
    const wasWizard = view === "wizard";
    setView("wizard");
    setStepId(s);
    setMobileOpen(false);
    writeHash(wasWizard ? viewToHash("wizard", s) : "#/wizard");
  };

  const onRemoteConnected = async (url: string, version?: string) => {
    setApiBaseUrl(url);
    setDataMode("remote");
    setServiceStatus({ running: true, pid: null, pidFile: "" });
    toastSuccess(t("connect.connected"));
    if (version) controller.store.set({ backendVersion: version });
    setPwBanner(!isPasswordUserSet() && !bannerDismissed());
    await refreshStatus({ force: true });
    fetch(`${url}/api/health/check`, { method: "POST", signal: AbortSignal.timeout(60000) }).catch(() => {});
  };

  const connectRemote = async (url: string) => {
    try {
      const r = await fetch(`${url}/api/health`, { signal: AbortSignal.timeout(5000) });
      const j = r.ok ? ((await r.json()) as { status?: string; version?: string }) : null;
      if (j?.status !== "ok") {
        toastError(t("connect.failed"));
        return;
      }
      setDesktopRemoteMode(true);
      try {
        localStorage.setItem(API_BASE_KEY, url);
      } catch {
        /* storage unavailable */
      }
      setConnectOpen(false);
      if (!(await checkAuth(url))) {
        setApiBaseUrl(url);
        setRemoteLoginUrl(url);
        return;
      }
      await onRemoteConnected(url, j.version);
    } catch {
      setDesktopRemoteMode(false);
      toastError(t("connect.failed"));
    }
  };

  const disconnect = () => {
    setDesktopRemoteMode(false);
    setDataMode("local");
    controller.store.set({ serviceStatus: { running: false, pid: null, pidFile: "" } });
    envManager.resetEnvLoaded();
    toastSuccess(t("connect.disconnected"));
  };

  const doLogout = async () => {
    await logout(IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "");
    setGate(IS_LOCAL_WEB ? "ok" : "login");
  };

  const startService = () => {
    const ws = currentWorkspaceId ?? workspaces[0]?.id;
    if (!ws) {
      toastError(t("topbar.noWorkspaceSet"));
      return;
    }
    controller.startLocalServiceWithConflictCheck(ws).catch((e) => toastError(e));
  };

  const reloadAfterWorkspaceChange = async () => {
    await refreshAll();
    await refreshStatus({ force: true });
  };
  const switchWorkspace = (id: string) => controller.onSwitchWorkspace(id, reloadAfterWorkspaceChange);
  const createWorkspace = (id: string, name: string) => controller.onCreateWorkspace(id, name, reloadAfterWorkspaceChange);

  const connectSaved = async (s: SavedServer) => {
    clearAccessToken();
    setApiBaseUrl(s.url);
    setServerManagerOpen(false);
    await runGate(s.url);
  };

  const dismissBanner = () => {
    try {
      localStorage.setItem(PW_BANNER_KEY, "1");
    } catch {
      /* storage unavailable */
    }
    setPwBanner(false);
  };

  const props: ViewProps = {
    view,
    stepId,
    setView,
    setStepId,
    platformInfo,
    workspaces,
    currentWorkspaceId,
    serviceStatus,
    setServiceStatus,
    heartbeatState: svc.heartbeatState,
    dataMode,
    apiBaseUrl,
    httpApiBase,
    shouldUseHttpApi,
    disabledViews,
    toggleViewDisabled,
    multiAgentEnabled,
    storeVisible,
    desktopVersion,
    backendVersion: svc.backendVersion,
    versionMismatch: svc.versionMismatch,
    refreshAll,
    refreshStatus,
    askConfirm,
    existingService,
    backendInstalled,
    envReady,
    setInstalled: (installed: boolean, ready: boolean) => {
      setBackendInstalled(installed);
      setEnvReady(ready);
    },
  };
  const service: ServiceHandles = { controller, updates, state: svc };
  const config: Omit<ConfigPageProps, "view" | "service"> = {
    env: envManager,
    envDraft: svc.envDraft,
    readWorkspaceFile: (path) => envManager.readWorkspaceFile(path),
    writeWorkspaceFile: (path, content) => envManager.writeWorkspaceFile(path, content),
    onRequestRestart: restartForConfig,
    restartService: restartForConfig,
    overlay,
    applyAndRestart: applyKeysAndRestart,
  };

  const overlays = (
    <>
      <RestartOverlay phase={overlay} />
      <ConfirmDialog />
      <Toaster />
    </>
  );

  // Screen selection, first match wins.
  if (loading) return <Loading />;
  if (view === "onboarding")
    return (
      <>
        <Placeholder titleKey="onboarding.title" />
        {overlays}
      </>
    );
  if (IS_MOBILE_SHELL && (gate === "servers" || serverManagerOpen))
    return (
      <>
        <ServerManagerScreen activeServerId={getActiveServerId()} onConnect={(s) => void connectSaved(s)}
          onDone={getActiveServer() ? () => setServerManagerOpen(false) : undefined} manageModeInit={serverManagerOpen} />
        {overlays}
      </>
    );
  if (!IS_DESKTOP && !IS_LOCAL_WEB && gate === "checking") return <Loading />;
  if (!IS_DESKTOP && !IS_LOCAL_WEB && gate === "login")
    return (
      <>
        <LoginScreen apiBaseUrl={apiBaseUrl} onLoginSuccess={() => { installFetchInterceptor(); setGate("ok"); }}
          onPreview={() => setGate("preview")} onSwitchServer={IS_MOBILE_SHELL ? () => setServerManagerOpen(true) : undefined} />
        {overlays}
      </>
    );
  if (IS_DESKTOP && remoteLoginUrl)
    return (
      <>
        <LoginScreen apiBaseUrl={remoteLoginUrl}
          onLoginSuccess={() => {
            const url = remoteLoginUrl;
            setRemoteLoginUrl(null);
            installFetchInterceptor();
            void onRemoteConnected(url);
          }}
          onSwitchServer={() => { setDesktopRemoteMode(false); setRemoteLoginUrl(null); }} />
        {overlays}
      </>
    );

  const def = viewDef(view);
  const off = def && def.off !== "none" && disabledViews.includes(view);
  return (
    <div className={`shell${isMobile ? " mobile" : ""}`}>
      {gate === "preview" && (
        <div className="banner preview">
          <span>{tr("web.preview")}</span>
          <button type="button" className="btn" onClick={() => setGate("login")}>{tr("web.goConnect")}</button>
        </div>
      )}
      {isMobile && mobileOpen && <div className="sidebar-backdrop" onClick={() => setMobileOpen(false)} />}
      <Sidebar view={view} stepId={stepId} collapsed={collapsed} setCollapsed={setCollapsed} mobileOpen={mobileOpen}
        isMobile={isMobile} onChooseView={chooseView} onChooseStep={chooseStep} disabledViews={disabledViews}
        multiAgentEnabled={multiAgentEnabled} onToggleMultiAgent={(v) => void toggleMultiAgent(v)} storeVisible={storeVisible}
        desktopVersion={desktopVersion} backendVersion={svc.backendVersion} serviceRunning={running}
        platformLine={{ ok: platformOk, text: platformInfo ? [platformInfo.os, platformInfo.arch].filter(Boolean).join(" · ") : "" }}
        onFeedback={() => toastError(t("common.notAvailable"))} />
      <div className="main">
        <TopBar isMobile={isMobile} onOpenSidebar={() => setMobileOpen(true)} onOpenServerManager={() => setServerManagerOpen(true)}
          workspaces={workspaces} currentWorkspaceId={currentWorkspaceId} onSwitchWorkspace={(id) => void switchWorkspace(id)}
          onCreateWorkspace={(id, name) => void createWorkspace(id, name)} serviceRunning={running} apiBaseUrl={apiBaseUrl}
          endpointCount={svc.endpointSummary.length} remote={dataMode === "remote"} onLogout={() => void doLogout()} onDisconnect={disconnect}
          onConnect={() => setConnectOpen(true)} onStart={startService}
          onRefresh={() => {
            refreshAll().catch((e) => toastError(e));
            void refreshStatus({ force: true });
          }} />
        {pwBanner && (
          <PasswordBanner narrow={isMobile} onDismiss={dismissBanner}
            onGo={() => { dismissBanner(); chooseStep("advanced"); }} />
        )}
        <div className="content">
          {/* The chat panel stays mounted; it is only hidden while another view shows. */}
          <div className="view-slot" hidden={view !== "chat"}>
            <ChatSlot serviceRunning={shouldUseHttpApi} endpointSummary={svc.endpointSummary} endpointHealth={svc.endpointHealth} apiBaseUrl={httpApiBase} visible={view === "chat"} multiAgentEnabled={multiAgentEnabled} localDesktop={IS_DESKTOP && dataMode === "local"} dataRoot={platformInfo?.brivokRootDir ?? ""} />
          </div>
          {view !== "chat" && (platformInfo === null ? (
            <div className="panel card-center">{tr("common.processing")}</div>
          ) : (
            <div className="view-slot">
              {def?.off === "switch" && (
                <label className="switch-row view-switch">
                  <input type="checkbox" checked={!off} onChange={(e) => toggleViewDisabled(view, !e.target.checked)} />
                  <span>{tr(off ? "common.disabledLabel" : "common.enabledLabel", { label: tr(def.label) })}</span>
                </label>
              )}
              {off ? <div className="panel dimmed-card">{tr(def!.offText!)}</div> : <ViewContent {...props} service={service} config={config} />}
            </div>
          ))}
        </div>
      </div>
      {/* The status body draws its own conflict dialog; elsewhere the root does. */}
      {svc.conflict && view !== "status" && <RootConflictDialog service={service} props={props} />}
      {connectOpen && (
        <ConnectDialog initial={apiBaseUrl} onCancel={() => setConnectOpen(false)} onConfirm={(u) => void connectRemote(u)} />
      )}
      {overlays}
    </div>
  );
}

function RootConflictDialog({ service, props }: { service: ServiceHandles; props: ViewProps }) {
  return <ConflictDialog {...statusBodyProps(props, service)} />;
}

function Loading() {
  return (
    <div className="screen-center">
      <div className="spinner" />
      <div>Loading...</div>
    </div>
  );
}

const PLACEHOLDER_TITLES: Partial<Record<ViewId, TextKey>> = {
  identity: "sidebar.identity",
  wizard: "sidebar.config",
};

interface ServiceHandles {
  controller: ServiceController;
  updates: UpdateFlow;
  state: ServiceState;
}

/** The service control's toasts go through the page's toasts. */
const rootNotifier: Notifier = {
  loading: (text) => toastLoading(text),
  success: (text, replaces) => {
    if (replaces) toastDismiss(replaces);
    toastSuccess(text);
  },
  error: (text, replaces) => {
    if (replaces) toastDismiss(replaces);
    toastError(text);
  },
  dismiss: (id) => toastDismiss(id),
};

function statusBodyProps(props: ViewProps, service: ServiceHandles) {
  return {
    controller: service.controller,
    updates: service.updates,
    state: service.state,
    isDesktop: IS_DESKTOP,
    active: props.view === "status",
    workspaceId: props.currentWorkspaceId,
    workspacePath: props.workspaces.find((w) => w.id === props.currentWorkspaceId)?.path ?? null,
    os: props.platformInfo?.os ?? "web",
    desktopVersion: props.desktopVersion,
    notify: rootNotifier,
    copy: copyToClipboard,
    openPath: openFileWithDefault,
    navigate: (v: string, step?: string) => {
      props.setView(v as ViewId);
      if (step) props.setStepId(step as StepId);
    },
  };
}

/** The content of the current view. */
function ViewContent(props: ViewProps & { service: ServiceHandles; config: Omit<ConfigPageProps, "view" | "service"> }) {
  switch (props.view) {
    case "status":
      return <StatusBody {...statusBodyProps(props, props.service)} />;
    case "identity":
      return <IdentityView serviceRunning={props.shouldUseHttpApi} apiBaseUrl={props.httpApiBase} />;
    case "docs":
      return <iframe className="docs-frame" title="docs" src={`${props.httpApiBase}/user-docs/`} />;
    case "wizard":
      return (
        <>
          {props.stepId === "advanced" && props.shouldUseHttpApi && <WebPasswordPanel apiBase={props.httpApiBase} />}
          <ConfigView {...props.config} view={props} service={props.service} />
        </>
      );
    default:
      return <Placeholder titleKey={PLACEHOLDER_TITLES[props.view] ?? viewDef(props.view)?.label ?? "sidebar.chat"} />;
  }
}

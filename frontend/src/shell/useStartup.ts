// What the root does once it mounts: readiness, versions, the desktop's first-run decision and start
// sequence, program events, resume, the first status refresh, server events and navigation data.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { IS_DESKTOP, IS_WEB, getAppVersion, invoke, listen, logger, toastError } from "../platform";
import { errorText, onWsEvent, reconnectWsNow } from "../service/backend";
import type { ServiceController } from "../service/control";
import { useConnection, useStoreValue } from "../service/hooks";
import { loadNav } from "../service/nav";
import { appStore, venvDirFor } from "../service/store";
import { readCurrentRoot } from "../service/platformInfo";
import { refreshEnvCheck, resetOnboardingPage } from "../views/onboarding/state";
import {
  GRACE_MS,
  ResumeGate,
  decideStartView,
  detectExistingService,
  quitFailedText,
  runStartSequence,
  type ExistingService,
} from "../startup/startFlow";
import { parseHash, type ViewId } from "./routes";
import { BackendApi } from "../service/backend";

const STATUS_EVENTS = new Set(["service_status_changed", "skills:changed", "im:channel_status", "im:new_message"]);

export function useStartup(o: {
  controller: ServiceController;
  refreshAll: () => Promise<void>;
  routed: ViewId | null;
  setView: (v: ViewId) => void;
  /** Changes whenever the login gate or the server changes (server events are re-subscribed). */
  gateKey: string;
}) {
  const { controller, refreshAll, routed, setView } = o;
  const [loading, setLoading] = useState(IS_DESKTOP);
  const setExistingService = (v: ExistingService | null) => appStore.set({ existingService: v });
  const refreshStatus = useCallback(() => controller.refreshStatus(undefined, undefined, true), [controller]);

  // Mount: boot card and readiness in the same frame as the root's first paint (a layout effect runs
  // before the paint, a passive one only after it).
  useLayoutEffect(() => {
    document.getElementById("boot")?.remove();
    window.dispatchEvent(new Event("brivok_app_ready"));
  }, []);

  // Versions and first data.
  useEffect(() => {
    getAppVersion().then((v) => appStore.set({ desktopVersion: v }), () => {});
    if (!IS_WEB) invoke("autostart_is_enabled").then((v) => appStore.set({ autostartEnabled: v }), () => {});
    if (IS_WEB) refreshAll().catch((e) => logger.warn("App", "refreshAll failed", { error: errorText(e) }));
  }, [refreshAll]);

  const launchFirstRun = useRef(false);
  // The onboarding: welcome page, the service already answering, the environment check.
  const openOnboarding = useCallback(() => {
    setView("onboarding");
    void detectExistingService(controller, controller.localBase).then((r) => {
      if (r !== undefined) setExistingService(r);
    });
    void refreshEnvCheck();
  }, [controller, setView]);

  // First-run decision: the onboarding, the routed view or the status panel. The launch mode
  // "first-run" (it reaches the page as soon as the page listens) wins over a later answer.
  useEffect(() => {
    if (!IS_DESKTOP) return;
    let live = true;
    void decideStartView({ invoke }, routed).then((v) => {
      if (!live) return;
      const forced = launchFirstRun.current;
      launchFirstRun.current = false;
      if (v === "onboarding" || forced) openOnboarding();
      // The address as it is now: a route taken while the answer was pending stays.
      else if (v) setView(parseHash(window.location.hash)?.view ?? v);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [routed, openOnboarding, setView]);

  // Start sequence (not on the web page): machine state and the program's own backend start.
  useEffect(() => {
    if (IS_WEB) return;
    let live = true;
    runStartSequence(
      { invoke, sleep: (ms) => new Promise((r) => setTimeout(r, ms)), alive: () => live },
      controller,
      {
        refreshAll,
        venvDir: async () => {
          if (!appStore.get().platformInfo) appStore.set({ platformInfo: await invoke("get_platform_info") });
          await readCurrentRoot(appStore, invoke);
          return venvDirFor(appStore.get());
        },
        currentWorkspaceId: () => invoke("get_current_workspace_id"),
        setInstalled: (v) => appStore.set({ backendInstalled: v, envReady: v }),
      },
      controller.localBase,
    ).catch((e) => toastError(e));
    return () => {
      live = false;
    };
  }, [controller, refreshAll]);

  // Program events and the forced onboarding key.
  useEffect(() => {
    const offs: Array<Promise<() => void>> = [
      listen<unknown>("app-launch-mode", (p) => {
        if (p !== "first-run") return;
        launchFirstRun.current = true;
        openOnboarding();
      }),
      listen<unknown>("open_status", () => {
        setView("status");
        refreshStatus().catch(() => {});
      }),
      listen<unknown>("quit_failed", (p) => {
        setView("status");
        toastError(quitFailedText(p));
        void refreshStatus();
      }),
      listen<unknown>("pip_install_event", () => {}),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && e.key === "O") {
        e.preventDefault();
        resetOnboardingPage();
        setExistingService(null);
        openOnboarding();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      for (const off of offs) off.then((f) => f(), () => {});
    };
  }, [openOnboarding, refreshStatus, setView]);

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
  const platformLoaded = useStoreValue((s) => s.platformInfo !== null);
  useEffect(() => {
    if (platformLoaded || !IS_DESKTOP) void refreshStatus();
  }, [platformLoaded, refreshStatus]);

  // Server events: a status refresh 2 s after the last relevant one.
  const conn = useConnection();
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const off = onWsEvent((event) => {
      if (!STATUS_EVENTS.has(event)) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => void refreshStatus(), 2000);
    });
    return () => {
      off();
      if (timer) clearTimeout(timer);
    };
  }, [refreshStatus, conn.dataMode, conn.apiBaseUrl, o.gateKey]);

  // Navigation data from the backend, whenever it becomes reachable or moves.
  const running = useStoreValue((s) => s.serviceStatus?.running === true);
  useEffect(() => {
    if (!conn.shouldUseHttpApi) return;
    let live = true;
    void loadNav(appStore, new BackendApi(conn.httpApiBase), () => live);
    return () => {
      live = false;
    };
  }, [running, conn.dataMode, conn.apiBaseUrl, conn.shouldUseHttpApi, conn.httpApiBase]);

  return { loading, openOnboarding };
}

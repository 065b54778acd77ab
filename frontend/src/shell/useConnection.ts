// The start-up gate (login outside the desktop), remote connections of the desktop, disconnect,
// log-out and the password banner. Connection values live in the store.
import { useCallback, useEffect, useState } from "react";
import { t } from "../i18n";
import { IS_DESKTOP, IS_LOCAL_WEB, IS_MOBILE_SHELL, IS_WEB, getActiveServer, toastError, toastSuccess, type SavedServer } from "../platform";
import {
  API_BASE_KEY,
  AUTH_EXPIRED_EVENT,
  BackendApi,
  PW_BANNER_KEY,
  checkAuth,
  clearAccessToken,
  installFetchInterceptor,
  isDesktopRemoteMode,
  isPasswordUserSet,
  logout,
  setDesktopRemoteMode,
  setWsLoggedIn,
} from "../service/backend";
import type { ServiceController } from "../service/control";
import type { EnvManager } from "../service/envManager";
import { appStore, syncConnection } from "../service/store";
import { remoteAddress } from "../service/backend";

export type Gate = "checking" | "ok" | "login" | "preview" | "servers";

function bannerDismissed(): boolean {
  try {
    return localStorage.getItem(PW_BANNER_KEY) === "1";
  } catch {
    return false;
  }
}

function remember(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* storage unavailable */
  }
}

export function useConnectionFlow(controller: ServiceController, env: EnvManager, refreshAll: () => Promise<void>) {
  const [gate, setGate] = useState<Gate>(() =>
    IS_DESKTOP || IS_LOCAL_WEB ? "ok" : IS_MOBILE_SHELL && !getActiveServer() ? "servers" : "checking",
  );
  const [serverManagerOpen, setServerManagerOpen] = useState(false);
  const [remoteLoginUrl, setRemoteLoginUrl] = useState<string | null>(null);
  const [connectOpen, setConnectOpen] = useState(false);
  const [pwBanner, setPwBanner] = useState(false);
  const refreshStatus = () => controller.refreshStatus(undefined, undefined, true);

  // The web page and the mobile shell open the event socket only once logged in.
  useEffect(() => {
    if (!IS_DESKTOP && !IS_LOCAL_WEB) setWsLoggedIn(gate === "ok");
  }, [gate]);

  const runGate = useCallback(async (base: string) => {
    if (IS_LOCAL_WEB) {
      try {
        const j = await new BackendApi("").get<{ password_user_set?: boolean }>("/api/auth/check", { timeoutMs: 5000 });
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
      if (!IS_DESKTOP) setGate("login");
      // On the desktop only a remote service's session expires (a late answer after leaving it does not count).
      else if (isDesktopRemoteMode()) setRemoteLoginUrl((u) => u ?? appStore.get().apiBaseUrl);
    };
    window.addEventListener(AUTH_EXPIRED_EVENT, onExpired);
    return () => window.removeEventListener(AUTH_EXPIRED_EVENT, onExpired);
  }, [runGate]);

  // Web page and mobile shell: what a successful login loads (again for a new login or server).
  const activeUrl = IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "";
  useEffect(() => {
    if (IS_DESKTOP || gate !== "ok") return;
    let live = true;
    const base = activeUrl;
    void (async () => {
      await refreshAll().catch(() => {});
      if (!live) return;
      appStore.set({ ...(IS_WEB ? { apiBaseUrl: "" } : {}), serviceStatus: { running: true, pid: null, pidFile: "" } });
      try {
        const h = await new BackendApi(base).health(3000);
        const v = typeof h.body.version === "string" ? h.body.version : "";
        if (live && h.ok && v) appStore.set({ backendVersion: v });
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
  }, [gate, activeUrl, controller, refreshAll]);

  const onRemoteConnected = async (url: string, version?: string) => {
    appStore.set({ apiBaseUrl: url, dataMode: "remote", detached: false, serviceStatus: { running: true, pid: null, pidFile: "" } });
    // A connect is a new connection even to the address in use: nothing asked before it is taken.
    syncConnection(appStore.get(), true);
    toastSuccess(t("connect.connected"));
    if (version) appStore.set({ backendVersion: version });
    setPwBanner(!isPasswordUserSet() && !bannerDismissed());
    await refreshStatus();
    void controller.probeEndpointHealth(url);
  };

  const connectRemote = async (typed: string) => {
    const url = remoteAddress(typed);
    try {
      const h = await new BackendApi(url).health(5000);
      if (!h.ok || h.body.status !== "ok") {
        toastError(t("connect.failed"));
        return;
      }
      setDesktopRemoteMode(true);
      remember(API_BASE_KEY, url);
      setConnectOpen(false);
      if (!(await checkAuth(url))) {
        appStore.set({ apiBaseUrl: url });
        setRemoteLoginUrl(url);
        return;
      }
      await onRemoteConnected(url, typeof h.body.version === "string" ? h.body.version : undefined);
    } catch {
      setDesktopRemoteMode(false);
      toastError(t("connect.failed"));
    }
  };

  const remoteLoggedIn = () => {
    const url = remoteLoginUrl;
    setRemoteLoginUrl(null);
    installFetchInterceptor();
    if (url) void onRemoteConnected(url);
  };

  // Leaving the remote login screen returns to a whole local state, as a disconnect does.
  const leaveRemoteLogin = () => {
    setRemoteLoginUrl(null);
    void controller.leaveRemote();
  };

  const disconnect = () => {
    env.resetEnvLoaded();
    void controller.leaveRemote();
    toastSuccess(t("connect.disconnected"));
  };

  const doLogout = async () => {
    await logout(IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "");
    // A log-out ends the connection: nothing held or asked under it is shown or acted on after.
    syncConnection(appStore.get(), true);
    setGate(IS_LOCAL_WEB ? "ok" : "login");
  };

  const connectSaved = async (s: SavedServer) => {
    clearAccessToken();
    appStore.set({ apiBaseUrl: s.url });
    setServerManagerOpen(false);
    await runGate(s.url);
  };

  const dismissBanner = () => {
    remember(PW_BANNER_KEY, "1");
    setPwBanner(false);
  };

  return {
    gate,
    setGate,
    serverManagerOpen,
    setServerManagerOpen,
    remoteLoginUrl,
    remoteLoggedIn,
    leaveRemoteLogin,
    connectOpen,
    setConnectOpen,
    pwBanner,
    dismissBanner,
    connectRemote,
    disconnect,
    doLogout,
    connectSaved,
  };
}

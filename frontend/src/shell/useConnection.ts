// The start-up gate (login outside the desktop), remote connections of the desktop, disconnect,
// log-out and the password banner. What the page is connected to lives in the connection record
// (service/backend/connection.ts); this flow moves it only through its own operations.
import { useCallback, useEffect, useState } from "react";
import { t } from "../i18n";
import { IS_DESKTOP, IS_LOCAL_WEB, IS_MOBILE_SHELL, getActiveServer, toastSuccess, type SavedServer } from "../platform";
import {
  AUTH_EXPIRED_EVENT,
  BackendApi,
  PW_BANNER_KEY,
  changeConnection,
  checkAuth,
  clearAccessToken,
  currentRecord,
  installFetchInterceptor,
  isDesktopRemoteMode,
  isPasswordUserSet,
  logout,
} from "../service/backend";
import type { ServiceController } from "../service/control";
import type { EnvManager } from "../service/envManager";
import { appStore } from "../service/store";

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
  /** A remote service's login screen: for a connect waiting on it, or for the connected service's expired session. */
  const [remoteLogin, setRemoteLogin] = useState<{ url: string; version?: string; expired?: boolean } | null>(null);
  const remoteLoginUrl = remoteLogin?.url ?? null;
  const [connectOpen, setConnectOpen] = useState(false);
  const [pwBanner, setPwBanner] = useState(false);

  // The web page and the mobile shell use their server once logged in, and none before (the login
  // check, the login screen, the preview, the server manager): nothing is asked of it but the
  // login's own requests, no socket opens.
  const activeUrl = IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "";
  useEffect(() => {
    if (IS_DESKTOP || IS_LOCAL_WEB) return;
    const r = currentRecord();
    if (gate === "ok") {
      if (r.kind !== "remote" || r.base !== activeUrl) changeConnection({ kind: "remote", address: activeUrl });
    } else if (r.kind !== "none") changeConnection({ kind: "none", base: activeUrl });
  }, [gate, activeUrl]);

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
      else if (isDesktopRemoteMode()) setRemoteLogin((l) => l ?? { url: currentRecord().base, expired: true });
    };
    window.addEventListener(AUTH_EXPIRED_EVENT, onExpired);
    return () => window.removeEventListener(AUTH_EXPIRED_EVENT, onExpired);
  }, [runGate]);

  // Web page and mobile shell: what a successful login loads (again for a new login or server).
  useEffect(() => {
    if (IS_DESKTOP || gate !== "ok") return;
    let live = true;
    const base = activeUrl;
    void (async () => {
      await refreshAll().catch(() => {});
      if (!live) return;
      appStore.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });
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

  /**
   * The connect dialog's confirm: the address is checked first and a failed attempt changes
   * nothing. A service that wants a login shows its login screen; the connection moves to it only
   * once the login succeeded.
   */
  const connectRemote = async (typed: string) => {
    const out = await controller.connectRemote(typed);
    if (out.kind === "failed") return;
    setConnectOpen(false);
    if (out.kind === "login") {
      setRemoteLogin({ url: out.url, version: out.version });
      return;
    }
    setPwBanner(!isPasswordUserSet() && !bannerDismissed());
  };

  const remoteLoggedIn = () => {
    const pending = remoteLogin;
    setRemoteLogin(null);
    if (!pending) return;
    void controller.remoteConnected(pending.url, pending.version).then(() => {
      installFetchInterceptor();
      setPwBanner(!isPasswordUserSet() && !bannerDismissed());
    });
  };

  // Leaving the login screen: a connect that was waiting for it changes nothing; leaving the
  // connected service's expired session leaves that service, as a disconnect does.
  const leaveRemoteLogin = () => {
    const pending = remoteLogin;
    setRemoteLogin(null);
    if (!pending?.expired) return;
    env.resetEnvLoaded();
    void controller.disconnect();
  };

  const disconnect = () => {
    env.resetEnvLoaded();
    void controller.disconnect();
    toastSuccess(t("connect.disconnected"));
  };

  const doLogout = async () => {
    await logout(IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "");
    // A log-out ends the connection: nothing held or asked under it is shown or acted on after
    // (the local web page, which needs no login, starts afresh on its own server).
    changeConnection(IS_LOCAL_WEB ? { kind: "remote", address: "" } : { kind: "none", base: activeUrl });
    setGate(IS_LOCAL_WEB ? "ok" : "login");
  };

  const connectSaved = async (s: SavedServer) => {
    clearAccessToken();
    // Another server: none in use until its login check lets the page in.
    changeConnection({ kind: "none", base: s.url });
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

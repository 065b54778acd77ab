// The start-up gate (login outside the desktop), remote connections of the desktop, disconnect,
// log-out and the password banner. What the page is connected to lives in the connection record
// (service/backend/connection.ts); this flow moves it only through its own operations.
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { t } from "../i18n";
import { IS_DESKTOP, IS_LOCAL_WEB, IS_MOBILE_SHELL, getActiveServer, toastSuccess, type SavedServer } from "../platform";
import {
  BackendApi,
  PW_BANNER_KEY,
  attemptUnderWay,
  beginAttempt,
  changeConnection,
  checkAuth,
  clearAccessToken,
  currentRecord,
  endAttempt,
  installFetchInterceptor,
  isPasswordUserSet,
  isStale,
  logout,
  sessionLogin,
  subscribeAttempt,
  subscribeRecord,
  type Attempt,
  type Standing,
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
  /** The login screen of a connect attempt waiting on it. */
  const [attemptLogin, setAttemptLogin] = useState<{ url: string; version?: string; attempt: Attempt } | null>(null);
  // The connect under way; a login screen of an attempt that ended (a later choice) is gone with it.
  const attempt = useSyncExternalStore(subscribeAttempt, attemptUnderWay, attemptUnderWay);
  const record = useSyncExternalStore(subscribeRecord, currentRecord, currentRecord);
  // The remote whose session ended (the desktop's, the web page's own server, the mobile shell's):
  // its login screen over the page, as soon as no connect the user began stands (a connect that
  // moves the page ends the expiry with the connection). A login there counts only while that
  // connection is still in use, and resumes it.
  const expiredLogin = useMemo(
    () => (record.kind === "remote" && record.sessionEnded ? sessionLogin(record) : null),
    [record],
  );
  const shownLogin: { url: string; version?: string; by: Standing; attempt?: Attempt; expired?: true } | null =
    attemptLogin && attemptLogin.attempt === attempt
      ? { ...attemptLogin, by: attemptLogin.attempt }
      : expiredLogin && !attempt
        ? { url: record.base, by: expiredLogin, expired: true }
        : null;
  const remoteLoginUrl = shownLogin?.url ?? null;
  const [connectOpen, setConnectOpen] = useState(false);
  // The expired session's login screen shows over the page; the connect dialog closes for it.
  const expiredShown = shownLogin?.expired === true;
  useEffect(() => {
    if (expiredShown) setConnectOpen(false);
  }, [expiredShown]);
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

  const runGate = useCallback(async (base: string, by?: Attempt) => {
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
    let allowed: boolean;
    try {
      allowed = await checkAuth(base, by);
    } catch (e) {
      // A later choice ended this connect: that choice decides the gate.
      if (isStale(e)) return;
      throw e;
    }
    if (by) endAttempt(by);
    if (allowed) {
      installFetchInterceptor();
      setPwBanner(!isPasswordUserSet() && !bannerDismissed());
      setGate("ok");
    } else setGate("login");
  }, []);

  // An ended session shows its login screen from the record (above), in every mode: the page
  // stays under it, on the same connection, and only a session of the connection in use ends.
  useEffect(() => {
    void runGate(IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "");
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
   * The connect dialog's confirm: an attempt of its own (a confirm of the address being tried
   * starts none). The address is checked first and a failed or overtaken attempt changes nothing.
   * A service that wants a login shows its login screen over the page; the connection moves to it
   * only once the login succeeded, while the attempt still stands.
   */
  const connectRemote = async (typed: string) => {
    const out = await controller.connectRemote(typed);
    if (out.kind === "failed" || out.kind === "ended" || out.kind === "running") return;
    if (out.kind === "login") {
      if (!out.attempt.stands) return;
      setConnectOpen(false);
      setAttemptLogin({ url: out.url, version: out.version, attempt: out.attempt });
      return;
    }
    setConnectOpen(false);
    setPwBanner(!isPasswordUserSet() && !bannerDismissed());
  };

  /** 取消 (or closing) of the connect dialog: the connect under way ends with it. */
  const cancelConnect = () => {
    endAttempt();
    setConnectOpen(false);
  };

  /**
   * The login screen's login succeeded (`token`: the one its login handed back), only while what the
   * screen was for still stands: a connect's moves the page to that server with it; an ended
   * session's resumes that session on the same connection, the page as the user left it.
   */
  const remoteLoggedIn = (token?: string) => {
    const pending = shownLogin;
    setAttemptLogin(null);
    if (!pending) return;
    const by = { attempt: pending.by, token };
    const done = pending.expired ? controller.sessionResumed(by) : controller.remoteConnected(pending.url, pending.version, by);
    void done.then(
      () => {
        installFetchInterceptor();
        setPwBanner(!isPasswordUserSet() && !bannerDismissed());
      },
      (e) => {
        // The attempt ended (or the page moved) meanwhile: nothing moved, no token was stored.
        if (!isStale(e)) throw e;
      },
    );
  };

  // Leaving the login screen: a connect that was waiting for it ends and changes nothing (a login
  // under way included), and a session of the connection in use that ended meanwhile shows its
  // login screen then; leaving the connected service's expired session leaves that service, as a
  // disconnect does.
  const leaveRemoteLogin = () => {
    const pending = shownLogin;
    setAttemptLogin(null);
    if (pending?.attempt) endAttempt(pending.attempt);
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
    endAttempt();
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
    await runGate(s.url, beginAttempt(s.url));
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
    remoteLoginAttempt: shownLogin?.attempt,
    /** What the login screen's login is for (hand it to the screen): an attempt, or the ended session. */
    remoteLoginFor: shownLogin?.by,
    /** Whether a login screen shows over the page (a connect's, or that of the session that ended). */
    loginShown: shownLogin !== null,
    remoteLoginExpired: expiredShown,
    /** The address of the connect under way, while the dialog is open (its confirm is busy). */
    connectingTo: connectOpen ? (attempt?.address ?? null) : null,
    cancelConnect,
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

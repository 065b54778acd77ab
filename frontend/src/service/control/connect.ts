// The desktop's connect to a remote service: one attempt at a time, begun by the dialog's confirm.
// The target is checked before anything changes, and the connection then moves to it whole
// (record, data mode, base, token's target, socket, views); any later choice of the user ends the
// attempt, and what it learns after that changes nothing.
import { t } from "../../i18n";
import { checkAuth } from "../backend/auth";
import { API_BASE_KEY, setAccessToken, storage } from "../backend/tokens";
import { attemptUnderWay, beginAttempt, changeConnection, currentRecord, endAttempt, isStale, resumeSession, type Attempt, type Standing } from "../backend/connection";
import { remoteAddress } from "../backend/request";
import { SERVER_STATE_CLEARED } from "../store";
import type { ServiceController } from "./controller";
import { text } from "./wire";

export type ConnectOutcome =
  | { kind: "connected"; url: string }
  /** The service answers but wants a login first: nothing changed yet; the attempt waits for it. */
  | { kind: "login"; url: string; version?: string; attempt: Attempt }
  | { kind: "failed" }
  /** A later choice ended the attempt before it was done: nothing changed. */
  | { kind: "ended" }
  /** An attempt at that address is under way already: no second one starts. */
  | { kind: "running" };

function remember(url: string): void {
  try {
    storage()?.setItem(API_BASE_KEY, url);
  } catch {
    /* storage unavailable */
  }
}

/**
 * The connect dialog's confirm. The typed address is checked first: its health (5 s), then whether
 * the page is logged in there. An address that does not answer "ok" changes nothing (the page stays
 * with the service it uses, its socket and token included) and says "无法连接到服务…". One that
 * wants a login is remembered and answered as "login"; the connection moves only once the login
 * succeeded (`remoteConnected`). One that lets the page in is connected to at once. Every answer
 * counts only while the attempt stands.
 */
export async function connectRemote(ctl: ServiceController, typed: string): Promise<ConnectOutcome> {
  const url = remoteAddress(typed);
  if (attemptUnderWay()?.address === url) return { kind: "running" };
  const attempt = beginAttempt(url);
  const failed = (): ConnectOutcome => {
    endAttempt(attempt);
    ctl.deps.notify.error(t("connect.failed"));
    return { kind: "failed" };
  };
  try {
    let version: string | undefined;
    try {
      const h = await attempt.answer(ctl.api.at(url).health(5000));
      if (!h.ok || h.body.status !== "ok") return failed();
      version = text(h.body.version) || undefined;
    } catch (e) {
      if (isStale(e)) throw e;
      return failed();
    }
    const allowed = await checkAuth(url, attempt);
    remember(url);
    if (!allowed) return { kind: "login", url, version, attempt };
    await remoteConnected(ctl, url, version, { attempt });
    return { kind: "connected", url };
  } catch (e) {
    if (isStale(e)) return { kind: "ended" };
    throw e;
  }
}

/**
 * The connection moves to the remote service at `url`, whole: a new connection (even to the
 * address in use), nothing of the previous server's state, the service marked running; then the
 * "connected" toast, a forced refresh and the endpoint health check. For an attempt (or a login on
 * an ended session's screen), only while it stands (else `StaleAnswerError` and nothing changed),
 * its login's token stored with the move.
 */
export async function remoteConnected(
  ctl: ServiceController,
  url: string,
  version?: string,
  by?: { attempt: Standing; token?: string },
): Promise<void> {
  const token = by?.token;
  changeConnection(
    { kind: "remote", address: url },
    by && { attempt: by.attempt, alongside: token ? () => setAccessToken(token, url) : undefined },
  );
  ctl.store.set({
    ...SERVER_STATE_CLEARED,
    serviceStatus: { running: true, pid: null, pidFile: "" },
    ...(version ? { backendVersion: version } : {}),
  });
  ctl.deps.notify.success(t("connect.connected"));
  await ctl.refreshStatus(undefined, undefined, true).catch(() => {});
  void ctl.probeEndpointHealth(url);
}

/**
 * A login on the screen of the connection whose session ended (`by.attempt`: its `sessionLogin`)
 * succeeded: the same connection goes on, its token stored with the change, and nothing of what the
 * page holds is cleared (the views keep what the user typed and read again once shown). The
 * service is marked running; on the desktop the "connected" toast; then a forced refresh and the
 * endpoint health check. Only while that login stands (else `StaleAnswerError` and nothing changed).
 */
export async function sessionResumed(ctl: ServiceController, by: { attempt: Standing; token?: string }): Promise<void> {
  const base = currentRecord().base;
  const token = by.token;
  resumeSession(by.attempt, token ? () => setAccessToken(token, base) : undefined);
  ctl.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });
  if (ctl.deps.isDesktop) ctl.deps.notify.success(t("connect.connected"));
  await ctl.refreshStatus(undefined, undefined, true).catch(() => {});
  void ctl.probeEndpointHealth(base);
}

/**
 * The user moves the window to the local backend (a pop-up opened again from a window on it): the
 * connection moves whole, nothing of the previous server's state stays, and a forced refresh finds
 * whether the local backend runs.
 */
export async function localChosen(ctl: ServiceController): Promise<void> {
  ctl.joinLocal();
  ctl.store.set({ ...SERVER_STATE_CLEARED, serviceStatus: null });
  await ctl.refreshStatus(undefined, undefined, true).catch(() => {});
}

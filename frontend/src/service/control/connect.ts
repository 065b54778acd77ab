// The desktop's connect to a remote service: the target is checked before anything changes, and
// the connection then moves to it whole (record, data mode, base, token's target, socket, views).
import { t } from "../../i18n";
import { API_BASE_KEY, checkAuth, storage } from "../backend/auth";
import { changeConnection } from "../backend/connection";
import { remoteAddress } from "../backend/request";
import { SERVER_STATE_CLEARED } from "../store";
import type { ServiceController } from "./controller";
import { text } from "./wire";

export type ConnectOutcome =
  | { kind: "connected"; url: string }
  /** The service answers but wants a login first: nothing changed yet. */
  | { kind: "login"; url: string; version?: string }
  | { kind: "failed" };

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
 * succeeded (`remoteConnected`). One that lets the page in is connected to at once.
 */
export async function connectRemote(ctl: ServiceController, typed: string): Promise<ConnectOutcome> {
  const url = remoteAddress(typed);
  let version: string | undefined;
  try {
    const h = await ctl.api.at(url).health(5000);
    if (!h.ok || h.body.status !== "ok") {
      ctl.deps.notify.error(t("connect.failed"));
      return { kind: "failed" };
    }
    version = text(h.body.version) || undefined;
  } catch {
    ctl.deps.notify.error(t("connect.failed"));
    return { kind: "failed" };
  }
  remember(url);
  if (!(await checkAuth(url))) return { kind: "login", url, version };
  await remoteConnected(ctl, url, version);
  return { kind: "connected", url };
}

/**
 * The connection moves to the remote service at `url`, whole: a new connection (even to the
 * address in use), nothing of the previous server's state, the service marked running; then the
 * "connected" toast, a forced refresh and the endpoint health check.
 */
export async function remoteConnected(ctl: ServiceController, url: string, version?: string): Promise<void> {
  changeConnection({ kind: "remote", address: url });
  ctl.store.set({
    ...SERVER_STATE_CLEARED,
    serviceStatus: { running: true, pid: null, pidFile: "" },
    ...(version ? { backendVersion: version } : {}),
  });
  ctl.deps.notify.success(t("connect.connected"));
  await ctl.refreshStatus(undefined, undefined, true).catch(() => {});
  void ctl.probeEndpointHealth(url);
}

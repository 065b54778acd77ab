// Start of the local service, stop and restart of the service the page is connected to, the waits
// and probes around them, and the conflict dialog's actions.
import { t, type TextKey } from "../../i18n";
import { currentStamp, isCurrent } from "../backend/connection";
import { errorText } from "../backend/errors";
import { onLocalBackend } from "../configSource";
import type { ServiceStatus } from "../store";
import { beginRequestedStop, clearRequestedStop, endRequestedStop } from "./heartbeat";
import type { ServiceController } from "./controller";
import { healthMap, num, text } from "./wire";

// Text keys of the start and stop failures.
export const START_FAILED: TextKey = "control.startFailed";
export const START_UNREACHABLE: TextKey = "control.startUnreachable";
export const STILL_RUNNING: TextKey = "control.stillRunning";

/** The server a stop or restart acts on: its base, and whether it is the program's own local backend. */
export interface ControlTarget {
  base: string;
  local: boolean;
}

/** The server the page is connected to: the local backend in local mode, else the remote base. */
export function connectedTarget(ctl: ServiceController): ControlTarget {
  const base = ctl.httpApiBase();
  return { base, local: onLocalBackend(ctl.dataMode(), base, ctl.deps.isDesktop, ctl.localBase) };
}

/** The program's own local backend, whatever the page is connected to (the conflict dialog's stop). */
export function localTarget(ctl: ServiceController): ControlTarget {
  return { base: ctl.localBase, local: true };
}

/** Until `base` answers its health (true) or `timeoutMs` passed; false at once when `stands` no longer holds. */
export async function waitForHealth(ctl: ServiceController, base: string, timeoutMs = 60000, stands: () => boolean = () => true): Promise<boolean> {
  const start = ctl.deps.now();
  for (;;) {
    if (!stands()) return false;
    try {
      if ((await ctl.request(`${base}/api/health`, 3000)).ok) return true;
    } catch {
      /* not up yet */
    }
    if (ctl.deps.now() - start >= timeoutMs) return false;
    await ctl.deps.sleep(1000);
    if (ctl.deps.now() - start >= timeoutMs) return false;
  }
}

/** True as soon as a request gets no answer; any answer, whatever its status, means still up. */
export async function waitForServiceDown(ctl: ServiceController, base: string, timeoutMs = 15000): Promise<boolean> {
  const start = ctl.deps.now();
  for (;;) {
    try {
      await ctl.request(`${base}/api/health`, 1000);
    } catch {
      return true;
    }
    if (ctl.deps.now() - start >= timeoutMs) return false;
    await ctl.deps.sleep(500);
    if (ctl.deps.now() - start >= timeoutMs) return false;
  }
}

export async function probeLocalService(ctl: ServiceController): Promise<{ pid: number; version: string; service: string } | null> {
  try {
    const h = await ctl.api.at(ctl.localBase).health(2000);
    if (!h.ok || h.body.status !== "ok") return null;
    return { pid: num(h.body.pid) ?? 0, version: text(h.body.version) || "unknown", service: text(h.body.service) };
  } catch {
    return null;
  }
}

export async function probeEndpointHealth(ctl: ServiceController, base: string): Promise<void> {
  try {
    ctl.store.set({ endpointHealth: healthMap(await ctl.api.at(base).healthCheck()) });
  } catch {
    /* the probe never shows errors */
  }
}

export async function startWithConflictCheck(ctl: ServiceController, workspaceId: string): Promise<boolean> {
  const found = await probeLocalService(ctl);
  if (found) {
    ctl.store.set({ conflict: { pid: found.pid, version: found.version, workspaceId } });
    return false;
  }
  await doStartLocalService(ctl, workspaceId);
  return true;
}

export async function conflictStopAndRestart(ctl: ServiceController): Promise<void> {
  const c = ctl.store.get().conflict;
  if (!c) return;
  ctl.store.set({ conflict: null });
  const id = ctl.deps.notify.loading(t("control.stopping"));
  try {
    await doStopService(ctl, c.workspaceId, localTarget(ctl));
  } catch {
    /* ignored: the wait below decides */
  }
  await waitForServiceDown(ctl, ctl.localBase, 15000).catch(() => false);
  ctl.deps.notify.dismiss(id);
  await doStartLocalService(ctl, c.workspaceId);
}

export async function conflictConnect(ctl: ServiceController): Promise<void> {
  const c = ctl.store.get().conflict;
  if (!c) return;
  ctl.joinLocal();
  const joined = currentStamp();
  ctl.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" }, conflict: null });
  const id = ctl.deps.notify.loading(t("control.testing"));
  await ctl.refreshStatus("local", ctl.localBase, true);
  await probeEndpointHealth(ctl, ctl.localBase);
  // The user left the local backend meanwhile: the join ends without a word.
  if (!isCurrent(joined)) {
    ctl.deps.notify.dismiss(id);
    return;
  }
  ctl.deps.notify.success(t("control.connected"), id);
  if (c.version !== "unknown") ctl.checkVersionMismatch(c.version);
}

/** The start of the local backend that runs, bound to the connection it moved the page to. */
interface StartRun {
  /** Whether the page still uses the connection the start was made for. */
  ours(): boolean;
  /** The start's toast, replaced as the start goes on. */
  toast: string;
}

/**
 * What the start does once the local backend answers: the success toast, a forced refresh, the
 * endpoint check and the version comparison, each only while the page still uses the connection
 * the start was made for (the refresh and the check are bound to it themselves).
 */
async function afterHealthyStart(ctl: ServiceController, base: string, run: StartRun): Promise<void> {
  ctl.deps.notify.success(t("control.connected"), run.toast);
  await ctl.refreshStatus("local", base, true);
  if (!run.ours()) return;
  await probeEndpointHealth(ctl, base);
  let version = "";
  try {
    version = text((await ctl.api.at(base).health(2000)).body.version);
  } catch {
    /* no version */
  }
  if (run.ours()) ctl.checkVersionMismatch(version);
}

/**
 * Starts the local backend and waits for it. The start belongs to the connection it moves the page
 * to: once the user left that (断开, a connect, another join), whatever the start learns is the
 * local backend's alone (its process, its pid file): its toast goes, and neither the status, the
 * version, the panel's lists nor the views of the connection in use change, nor is the local
 * backend asked more.
 */
export async function doStartLocalService(ctl: ServiceController, workspaceId: string): Promise<void> {
  const { notify, invoke } = ctl.deps;
  const base = ctl.localBase;
  const run: StartRun = { ours: () => true, toast: notify.loading(t("control.starting")) };
  clearRequestedStop(ctl.counters);
  ctl.store.set({ servicePhase: "starting" });
  // The page moved on: the start ends without a word.
  const left = () => void notify.dismiss(run.toast);
  try {
    ctl.joinLocal();
    const stamp = currentStamp();
    run.ours = () => isCurrent(stamp);
    const started = await invoke("brivok_service_start", { venvDir: ctl.venvDir(), workspaceId });
    if (!run.ours()) return left();
    ctl.store.set({ serviceStatus: started });
    let healthy = await waitForHealth(ctl, base, 60000, run.ours);
    if (!run.ours()) return left();
    const status = await invoke("brivok_service_status", { workspaceId });
    if (!run.ours()) return left();
    ctl.store.set({ serviceStatus: status });
    if (!status.running) {
      notify.error(t(START_FAILED), run.toast);
      return;
    }
    if (!healthy) {
      notify.dismiss(run.toast);
      run.toast = notify.loading(t("control.startingAgain"));
      healthy = await waitForHealth(ctl, base, 60000, run.ours);
      if (!run.ours()) return left();
      if (!healthy) {
        notify.error(t(START_UNREACHABLE), run.toast);
        await ctl.refreshStatus("local", base, true);
        return;
      }
    }
    await afterHealthyStart(ctl, base, run);
  } catch (e) {
    if (run.ours()) notify.error(errorText(e), run.toast);
    else left();
  } finally {
    // The phase is the start's own: a connection the page moved to meanwhile shows its own.
    if (ctl.store.get().servicePhase === "starting") ctl.store.set({ servicePhase: "idle" });
  }
}

/**
 * Stops the service the page is connected to (or `target`): the shutdown request to its base and,
 * for the program's own local backend only, the program's stop of the workspace's process. Throws
 * "No workspace" for the local backend without any, and the still-running text when it keeps answering.
 */
export async function doStopService(ctl: ServiceController, workspaceId?: string, target = connectedTarget(ctl)): Promise<void> {
  const w = ctl.ws();
  const id = workspaceId || w.currentWorkspaceId || w.workspaceIds[0];
  if (target.local && !id) throw new Error("No workspace");
  const { invoke } = ctl.deps;
  // The program's commands reach only the local backend's process.
  const program = ctl.deps.isDesktop && target.local && !!id;
  const server = ctl.api.at(target.base);
  const setStatus = (st: ServiceStatus) => ctl.store.set({ serviceStatus: st });
  beginRequestedStop(ctl.counters);
  ctl.stopping = true;
  ctl.store.set({ servicePhase: "stopping" });
  try {
    try {
      if (await server.shutdown(2000)) await ctl.deps.sleep(1000);
    } catch {
      /* no answer: the program stops it */
    }
    if (program) await invoke("brivok_service_stop", { workspaceId: id }).then(setStatus, () => {});
    await ctl.deps.sleep(300);
    let stillUp = false;
    try {
      await ctl.request(`${target.base}/api/health`, 1500);
      stillUp = true;
    } catch {
      stillUp = false;
    }
    if (program) await invoke("brivok_service_status", { workspaceId: id }).then(setStatus, () => {});
    if (stillUp) throw new Error(t(STILL_RUNNING));
    endRequestedStop(ctl.counters, ctl.trayContext());
    ctl.store.set((s) => ({
      heartbeatState: ctl.counters.state,
      serviceStatus: s.serviceStatus ? { ...s.serviceStatus, running: false } : { running: false, pid: null, pidFile: "" },
    }));
  } finally {
    ctl.stopping = false;
    ctl.store.set({ servicePhase: "idle" });
  }
}

/** The stop button. */
export async function stopService(ctl: ServiceController): Promise<void> {
  const id = ctl.deps.notify.loading(t("control.stopping"));
  try {
    await doStopService(ctl);
    ctl.deps.notify.dismiss(id);
  } catch (e) {
    ctl.deps.notify.error(errorText(e), id);
  }
}

/**
 * The restart button. The local backend: stop, wait for the local port, then relaunch the whole
 * program (the backend comes back with it). A remote service restarts itself: its restart request,
 * then the wait until it has gone and answers again; nothing local is stopped or relaunched.
 */
export async function restartService(ctl: ServiceController): Promise<void> {
  const id = ctl.deps.notify.loading(t("control.restarting"));
  const target = connectedTarget(ctl);
  try {
    if (!target.local) {
      await restartRemote(ctl, target.base, id);
      return;
    }
    await doStopService(ctl, undefined, target);
    await waitForServiceDown(ctl, ctl.localBase, 15000);
    await ctl.deps.relaunch();
  } catch (e) {
    ctl.deps.notify.error(errorText(e), id);
  }
}

async function restartRemote(ctl: ServiceController, base: string, toastId: string): Promise<void> {
  await ctl.request(`${base}/api/config/restart`, 3000, { method: "POST" }).catch(() => {});
  await waitForServiceDown(ctl, base, 15000);
  if (!(await waitForHealth(ctl, base, ctl.deps.isDesktop ? 60000 : 30000))) {
    ctl.deps.notify.error(t("config.overlay.fail"), toastId);
    return;
  }
  ctl.deps.notify.success(t("control.restarted"), toastId);
  await ctl.refreshStatus(undefined, undefined, true);
}

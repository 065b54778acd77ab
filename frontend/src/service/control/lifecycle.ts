// Start, stop and restart of the local service, the waits and probes around them, and the
// conflict dialog's actions. Stop and restart always address the local backend.
import { t, type TextKey } from "../../i18n";
import { errorText } from "../backend/errors";
import type { ServiceStatus } from "../store";
import { beginRequestedStop, clearRequestedStop, endRequestedStop } from "./heartbeat";
import type { ServiceController } from "./controller";
import { healthMap, num, text } from "./wire";

// Text keys of the start and stop failures.
export const START_FAILED: TextKey = "control.startFailed";
export const START_UNREACHABLE: TextKey = "control.startUnreachable";
export const STILL_RUNNING: TextKey = "control.stillRunning";

export async function waitForHealth(ctl: ServiceController, base: string, timeoutMs = 60000): Promise<boolean> {
  const start = ctl.deps.now();
  for (;;) {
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
    await doStopService(ctl, c.workspaceId);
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
  ctl.setMode("local", ctl.localBase);
  ctl.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" }, conflict: null });
  const id = ctl.deps.notify.loading(t("control.testing"));
  await ctl.refreshStatus("local", ctl.localBase, true);
  await probeEndpointHealth(ctl, ctl.localBase);
  ctl.deps.notify.success(t("control.connected"), id);
  if (c.version !== "unknown") ctl.checkVersionMismatch(c.version);
}

async function afterHealthyStart(ctl: ServiceController, base: string, toastId: string): Promise<void> {
  ctl.deps.notify.success(t("control.connected"), toastId);
  await ctl.refreshStatus("local", base, true);
  await probeEndpointHealth(ctl, base);
  let version = "";
  try {
    version = text((await ctl.api.at(base).health(2000)).body.version);
  } catch {
    /* no version */
  }
  ctl.checkVersionMismatch(version);
}

export async function doStartLocalService(ctl: ServiceController, workspaceId: string): Promise<void> {
  const { notify, invoke } = ctl.deps;
  const base = ctl.localBase;
  const id = notify.loading(t("control.starting"));
  clearRequestedStop(ctl.counters);
  ctl.store.set({ servicePhase: "starting" });
  try {
    ctl.setMode("local", base);
    const started = await invoke("brivok_service_start", { venvDir: ctl.venvDir(), workspaceId });
    ctl.store.set({ serviceStatus: started });
    let healthy = await waitForHealth(ctl, base, 60000);
    const status = await invoke("brivok_service_status", { workspaceId });
    ctl.store.set({ serviceStatus: status });
    if (!status.running) {
      notify.error(t(START_FAILED), id);
      return;
    }
    if (!healthy) {
      notify.dismiss(id);
      const again = notify.loading(t("control.startingAgain"));
      healthy = await waitForHealth(ctl, base, 60000);
      if (!healthy) {
        notify.error(t(START_UNREACHABLE), again);
        await ctl.refreshStatus("local", base, true);
        return;
      }
      await afterHealthyStart(ctl, base, again);
      return;
    }
    await afterHealthyStart(ctl, base, id);
  } catch (e) {
    notify.error(errorText(e), id);
  } finally {
    ctl.store.set({ servicePhase: "idle" });
  }
}

/**
 * Stops the local service of a workspace; throws "No workspace" without any, and the still-running
 * text when it keeps answering. Always the local backend, whatever remote base the page used before.
 */
export async function doStopService(ctl: ServiceController, workspaceId?: string): Promise<void> {
  const w = ctl.ws();
  const id = workspaceId || w.currentWorkspaceId || w.workspaceIds[0];
  if (!id) throw new Error("No workspace");
  const { isDesktop, invoke } = ctl.deps;
  const local = ctl.api.at(ctl.localBase);
  const setStatus = (st: ServiceStatus) => ctl.store.set({ serviceStatus: st });
  beginRequestedStop(ctl.counters);
  ctl.stopping = true;
  ctl.store.set({ servicePhase: "stopping" });
  try {
    try {
      if (await local.shutdown(2000)) await ctl.deps.sleep(1000);
    } catch {
      /* no answer: the program stops it */
    }
    if (isDesktop) await invoke("brivok_service_stop", { workspaceId: id }).then(setStatus, () => {});
    await ctl.deps.sleep(300);
    let stillUp = false;
    try {
      await ctl.request(`${ctl.localBase}/api/health`, 1500);
      stillUp = true;
    } catch {
      stillUp = false;
    }
    if (isDesktop) await invoke("brivok_service_status", { workspaceId: id }).then(setStatus, () => {});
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

/** The restart button: stop, wait for the local port, then relaunch the whole program. */
export async function restartService(ctl: ServiceController): Promise<void> {
  const id = ctl.deps.notify.loading(t("control.restarting"));
  try {
    await doStopService(ctl);
    await waitForServiceDown(ctl, ctl.localBase, 15000);
    await ctl.deps.relaunch();
  } catch (e) {
    ctl.deps.notify.error(errorText(e), id);
  }
}

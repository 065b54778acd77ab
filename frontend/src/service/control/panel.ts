// Status panel and top bar operations: the service log, endpoint and IM checks, stopping all
// processes, the two switches, and the workspace menu.
import { t, type TextKey } from "../../i18n";
import { errorText } from "../backend/errors";
import { CLEARED_DRAFT, type TextFileContent } from "../store";
import type { ServiceController } from "./controller";
import { buildImHealth, healthFromResult, healthMap } from "./wire";

/** Text key of the error shown when a check needs the service. */
export const NEEDS_SERVICE: TextKey = "control.needsService";

/** The service log tail; a failure clears it. */
export async function fetchServiceLog(ctl: ServiceController, workspaceId: string): Promise<void> {
  try {
    let log: TextFileContent;
    if (ctl.shouldUseHttpApi()) log = await ctl.api.at(ctl.httpApiBase()).serviceLog(60000);
    else log = await ctl.deps.invoke("brivok_service_log", { workspaceId, tailBytes: 60000 });
    // An unchanged tail keeps the stored record, so a quiet log re-renders nothing.
    const prev = ctl.store.get().serviceLog;
    if (prev && prev.path === log.path && prev.content === log.content && prev.truncated === log.truncated) return;
    ctl.store.set({ serviceLog: log });
  } catch {
    ctl.store.set({ serviceLog: null });
  }
}

function needsService(ctl: ServiceController): boolean {
  if (ctl.shouldUseHttpApi()) return false;
  ctl.deps.notify.error(t(NEEDS_SERVICE));
  return true;
}

export async function checkAllEndpoints(ctl: ServiceController): Promise<void> {
  if (needsService(ctl)) return;
  try {
    ctl.store.set({ endpointHealth: healthMap(await ctl.api.at(ctl.httpApiBase()).healthCheck()) });
  } catch (e) {
    ctl.deps.notify.error(errorText(e));
  }
}

export async function checkEndpoint(ctl: ServiceController, name: string): Promise<void> {
  if (needsService(ctl)) return;
  try {
    const first = (await ctl.api.at(ctl.httpApiBase()).healthCheck(name))[0];
    if (first) ctl.store.set((s) => ({ endpointHealth: { ...s.endpointHealth, [name]: healthFromResult(first) } }));
  } catch (e) {
    ctl.deps.notify.error(errorText(e));
  }
}

export async function checkImChannels(ctl: ServiceController): Promise<void> {
  if (needsService(ctl)) return;
  try {
    ctl.store.set({ imHealth: buildImHealth(await ctl.api.at(ctl.httpApiBase()).imChannels(5000)) });
  } catch (e) {
    ctl.deps.notify.error(errorText(e));
  }
}

export async function stopAllProcesses(ctl: ServiceController): Promise<void> {
  const id = ctl.deps.notify.loading(t("control.stoppingAll"));
  try {
    const pids = await ctl.deps.invoke("brivok_stop_all_processes");
    ctl.store.set({ detectedProcesses: [] });
    ctl.deps.notify.success(t("control.stoppedAll", { count: Array.isArray(pids) ? pids.length : 0 }), id);
    await ctl.refreshStatus();
  } catch (e) {
    ctl.deps.notify.error(errorText(e), id);
  }
}

/** The log-on switch: sets the negated value; throws the command's error text. */
export async function toggleAutostart(ctl: ServiceController): Promise<void> {
  const cur = ctl.store.get().autostartEnabled;
  if (cur === null) return;
  await ctl.deps.invoke("autostart_set_enabled", { enabled: !cur });
  ctl.store.set({ autostartEnabled: !cur });
}

/** The auto-update switch; answers the new value. */
export async function toggleAutoUpdate(ctl: ServiceController): Promise<boolean | null> {
  const cur = ctl.store.get().autoUpdateEnabled;
  if (cur === null) return null;
  await ctl.deps.invoke("set_auto_update", { enabled: !cur });
  ctl.store.set({ autoUpdateEnabled: !cur });
  return !cur;
}

/**
 * Switches the current workspace. The old draft is forgotten before `reload` (platform information,
 * workspace list and status) loads the new workspace's `.env`, so the pages never show an empty draft.
 */
export async function switchWorkspace(ctl: ServiceController, id: string, reload: () => Promise<void>): Promise<void> {
  if (id === ctl.ws().currentWorkspaceId) return;
  const { notify } = ctl.deps;
  if (!ctl.deps.isDesktop) {
    notify.error(t("control.switchWebOnly"));
    return;
  }
  const toastId = notify.loading(t("control.switching"));
  const wasRunning = ctl.store.get().serviceStatus?.running === true;
  try {
    await ctl.deps.invoke("set_current_workspace", { id });
    ctl.store.set(CLEARED_DRAFT);
    await reload();
    notify.success(
      t(wasRunning ? "control.switchedRestart" : "control.switched", { id }),
      toastId,
    );
  } catch (e) {
    notify.error(errorText(e), toastId);
  }
}

/** Creates a workspace and makes it current (the draft is forgotten first, as on a switch). */
export async function createWorkspace(ctl: ServiceController, id: string, name: string, reload: () => Promise<void>): Promise<void> {
  const { notify } = ctl.deps;
  if (!ctl.deps.isDesktop) {
    notify.error(t("control.manageWebOnly"));
    return;
  }
  try {
    await ctl.deps.invoke("create_workspace", { id, name, setCurrent: true });
    ctl.store.set(CLEARED_DRAFT);
    await reload();
    notify.success(`${name} (${id})`);
  } catch (e) {
    notify.error(errorText(e));
  }
}

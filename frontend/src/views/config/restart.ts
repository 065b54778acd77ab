// Saving a step's keys and restarting the service so the configuration takes effect.
import type { Invoke } from "../../platform";
import type { ServiceStatus } from "../../service/store";
import { t } from "../../i18n";
import { errorText } from "../../service/backend/errors";

import type { OverlayPhase } from "../../service/store";
export type { OverlayPhase };

/** The overlay's text for a phase, in the page's language. */
export function overlayText(phase: Exclude<OverlayPhase, null>): string {
  return t(`config.overlay.${phase}`);
}

/** The parts of the service controller the restart uses. */
export interface RestartController {
  request(url: string, timeoutMs: number, init?: RequestInit): Promise<Response>;
  waitForServiceDown(base: string, timeoutMs?: number): Promise<boolean>;
  refreshStatus(mode?: undefined, base?: undefined, force?: boolean): Promise<void>;
  probeEndpointHealth(base: string): Promise<void>;
  store: { set(p: { serviceStatus?: ServiceStatus | null; backendVersion?: string | null } | ((s: { serviceStatus: ServiceStatus | null }) => { serviceStatus: ServiceStatus | null })): void };
}

export interface RestartDeps {
  isDesktop: boolean;
  invoke: Invoke;
  sleep(ms: number): Promise<void>;
  now(): number;
  controller: RestartController;
  setOverlay(p: OverlayPhase): void;
  success(text: string): void;
  error(text: string): void;
}

export interface RestartContext {
  base: string;
  apiBaseUrl: string;
  dataMode: "local" | "remote";
  venvDir: string;
  workspaceId: string | null;
  firstWorkspaceId: string | null;
}

async function healthOk(d: RestartDeps, base: string): Promise<{ ok: boolean; version?: string }> {
  try {
    const r = await d.controller.request(`${base}/api/health`, 2000);
    if (!r.ok) return { ok: false };
    try {
      const j = (await r.json()) as { version?: unknown };
      return { ok: true, version: typeof j?.version === "string" && j.version ? j.version : undefined };
    } catch {
      return { ok: true };
    }
  } catch {
    return { ok: false };
  }
}

/** Restarts the service to apply the configuration; every outcome closes the overlay. */
export async function restartToApply(d: RestartDeps, c: RestartContext): Promise<void> {
  const { controller, invoke } = d;
  try {
    d.setOverlay("restarting");
    if (d.isDesktop && c.venvDir && c.workspaceId)
      await invoke("brivok_ensure_channel_deps", { venvDir: c.venvDir, workspaceId: c.workspaceId }).catch(() => {});
    if (!(await healthOk(d, c.base)).ok) {
      d.setOverlay("notRunning");
      await d.sleep(2000);
      d.setOverlay(null);
      d.success(overlayText("notRunning"));
      return;
    }
    d.setOverlay("restarting");
    const ws = c.workspaceId ?? c.firstWorkspaceId;
    if (d.isDesktop && c.dataMode === "local" && ws && c.venvDir) {
      try {
        const r = await controller.request(`${c.base}/api/shutdown`, 2000, { method: "POST" });
        if (r.ok) await d.sleep(1000);
      } catch {
        /* the stop below takes over */
      }
      await invoke("brivok_service_stop", { workspaceId: ws }).catch(() => {});
      await controller.waitForServiceDown(c.base, 15000);
      d.setOverlay("waiting");
      try {
        const st = await invoke("brivok_service_start", { venvDir: c.venvDir, workspaceId: ws });
        controller.store.set({ serviceStatus: st });
      } catch (e) {
        d.setOverlay("fail");
        await d.sleep(2500);
        d.setOverlay(null);
        d.error(t("config.restartFailed", { error: errorText(e) }));
        return;
      }
    } else {
      await controller.request(`${c.base}/api/config/restart`, 3000, { method: "POST" }).catch(() => {});
      await controller.waitForServiceDown(c.base, 15000);
    }
    d.setOverlay("waiting");
    const limit = d.isDesktop ? 60000 : 30000;
    const start = d.now();
    let up: { ok: boolean; version?: string } = { ok: false };
    while (d.now() - start < limit) {
      await d.sleep(1000);
      up = await healthOk(d, c.base);
      if (up.ok) break;
    }
    if (!up.ok) {
      d.setOverlay("fail");
      await d.sleep(2500);
      d.setOverlay(null);
      d.error(overlayText("fail"));
      return;
    }
    d.setOverlay("done");
    if (up.version) controller.store.set({ backendVersion: up.version });
    controller.store.set((s) => ({
      serviceStatus: s.serviceStatus ? { ...s.serviceStatus, running: true } : { running: true, pid: null, pidFile: "" },
    }));
    await controller.refreshStatus(undefined, undefined, true).catch(() => {});
    void controller.probeEndpointHealth(c.apiBaseUrl);
    await d.sleep(1200);
    d.setOverlay(null);
    d.success(overlayText("done"));
  } catch (e) {
    d.setOverlay(null);
    d.error(errorText(e));
  }
}

/** "应用并重启": save the step's keys, then restart. A failed save closes the overlay with its text. */
export async function applyAndRestart(
  d: RestartDeps,
  c: RestartContext,
  save: () => Promise<void>,
): Promise<void> {
  d.setOverlay("saving");
  try {
    await save();
  } catch (e) {
    d.setOverlay(null);
    d.error(errorText(e));
    return;
  }
  await restartToApply(d, c);
}

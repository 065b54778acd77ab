// The desktop page's start: first-run decision, the start sequence with the
// watch over the program's own backend start, program event reactions and resume.
import { t, type TextKey } from "../i18n";
import type { Invoke } from "../platform";
import { currentRecord } from "../service/backend/connection";
import type { ServiceController } from "../service/control";
import type { ServiceStatus } from "../service/store";

// Text keys of the start-at-launch toasts and the default quit failure.
export const AUTOSTART_LOADING: TextKey = "control.autostartLoading";
export const AUTOSTART_OK: TextKey = "control.autostartOk";
export const AUTOSTART_FAILED: TextKey = "control.autostartFailed";
export const QUIT_FAILED_DEFAULT: TextKey = "control.quitFailed";

export const WATCH_ATTEMPTS = 90;
export const WATCH_INTERVAL_MS = 2000;
/** Attempts counted from the one in which the program's start is first seen finished. */
export const WATCH_AFTER_CLEARED = 31;
export const RESUME_MIN_GAP_MS = 3000;
export const GRACE_MS = 10000;

const STOPPED: ServiceStatus = { running: false, pid: null, pidFile: "" };

export interface StartDeps {
  invoke: Invoke;
  sleep(ms: number): Promise<void>;
  /** False once the page went away: the sequence stops. */
  alive(): boolean;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/**
 * The view to show at start: "onboarding" on a first run, else the view the
 * address selected, else "status"; null when the question failed (nothing changes).
 */
export async function decideStartView<V extends string>(
  deps: Pick<StartDeps, "invoke">,
  routeView: V | null,
): Promise<V | "onboarding" | "status" | null> {
  try {
    const first = await deps.invoke("is_first_run");
    if (first === true) return "onboarding";
    return routeView ?? "status";
  } catch {
    return null;
  }
}

export interface ExistingService {
  version: string;
  pid: number | null;
}

/** The service already answering on the loopback base: a record, null when nothing answers, undefined when unchanged. */
export async function detectExistingService(
  ctl: ServiceController,
  base: string,
): Promise<ExistingService | null | undefined> {
  let resp: Response;
  try {
    resp = await ctl.request(`${base}/api/health`, 2000);
  } catch {
    return null;
  }
  if (!resp.ok) return undefined;
  let body: Record<string, unknown> = {};
  try {
    const j = (await resp.json()) as unknown;
    if (j && typeof j === "object") body = j as Record<string, unknown>;
  } catch {
    /* no body */
  }
  return { version: text(body.version) || "unknown", pid: typeof body.pid === "number" ? body.pid : null };
}

/** GET {base}/api/health with a 3 s limit: the answer's pid and version, or null when not up. */
export async function probeHealth(ctl: ServiceController, base: string): Promise<{ pid: number | null; version: string } | null> {
  try {
    const resp = await ctl.request(`${base}/api/health`, 3000);
    if (!resp.ok) return null;
    let body: Record<string, unknown> = {};
    try {
      const j = (await resp.json()) as unknown;
      if (j && typeof j === "object") body = j as Record<string, unknown>;
    } catch {
      /* an OK answer without JSON is still up */
    }
    return { pid: typeof body.pid === "number" ? body.pid : null, version: text(body.version) };
  } catch {
    return null;
  }
}

export interface SavedEndpoint {
  name: string;
  provider: string;
  api_type: string;
  base_url: string;
  model: string;
  api_key_env: string;
  priority: number;
  max_tokens: number;
  context_window: number;
  timeout: number;
  capabilities: string[];
  enabled: boolean;
}

/** The entries of `data/llm_endpoints.json` with the editor's defaults; empty when the file has none. */
export function endpointsFromFile(content: string): SavedEndpoint[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return [];
  }
  const list = (parsed as { endpoints?: unknown } | null)?.endpoints;
  if (!Array.isArray(list)) return [];
  return list
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
    .map((e) => ({
      name: text(e.name),
      provider: text(e.provider),
      api_type: text(e.api_type),
      base_url: text(e.base_url),
      model: text(e.model),
      api_key_env: text(e.api_key_env),
      priority: typeof e.priority === "number" ? e.priority : 1,
      max_tokens: typeof e.max_tokens === "number" ? e.max_tokens : 0,
      context_window: typeof e.context_window === "number" ? e.context_window : 200000,
      timeout: typeof e.timeout === "number" ? e.timeout : 180,
      capabilities: Array.isArray(e.capabilities) ? e.capabilities.filter((c): c is string => typeof c === "string") : [],
      enabled: e.enabled !== false,
    }));
}

/** The first saved endpoint list, taken by the endpoint editor when it opens. */
let savedEndpointsSeed: SavedEndpoint[] | null = null;
export function takeSavedEndpointsSeed(): SavedEndpoint[] | null {
  return savedEndpointsSeed;
}
export function setSavedEndpointsSeed(list: SavedEndpoint[] | null): void {
  savedEndpointsSeed = list;
}

export interface StartSequenceHooks {
  refreshAll(): Promise<void>;
  venvDir(): Promise<string>;
  currentWorkspaceId(): Promise<string | null>;
  setInstalled(installed: boolean): void;
}

/**
 * Whether the page still uses its local backend, as it started: what the start sequence learns of
 * that backend is not applied once the user left it meanwhile (断开, or a connect to a remote).
 */
function stillOnLocal(): boolean {
  return currentRecord().kind === "local";
}

/** Marks the local base up: mode, status, version, refresh, endpoint check, version comparison 500 ms later. */
async function markUp(
  deps: StartDeps,
  ctl: ServiceController,
  base: string,
  found: { pid: number | null; version: string },
): Promise<void> {
  if (!stillOnLocal()) return;
  ctl.joinLocal(false);
  ctl.store.set((s) => ({
    serviceStatus: { running: true, pid: found.pid, pidFile: "" },
    backendVersion: found.version || s.backendVersion,
  }));
  await ctl.refreshStatus("local", base, true);
  void ctl.probeEndpointHealth(base);
  if (found.version) {
    const v = found.version;
    void deps.sleep(500).then(() => {
      if (deps.alive()) ctl.checkVersionMismatch(v);
    });
  }
}

export type StartOutcome = "up" | "down" | "autostarted" | "autostart-failed" | "stopped";

/** The desktop start sequence; failures of its own steps are ignored, others reach the caller. */
export async function runStartSequence(
  deps: StartDeps,
  ctl: ServiceController,
  hooks: StartSequenceHooks,
  base: string,
): Promise<StartOutcome> {
  try {
    await hooks.refreshAll();
  } catch {
    /* the page shows what it has */
  }
  if (!deps.alive()) return "stopped";
  try {
    const venvDir = await hooks.venvDir();
    const v = await deps.invoke("brivok_version", { venvDir });
    if (typeof v === "string" && v.trim()) hooks.setInstalled(true);
  } catch {
    /* not installed as far as we know */
  }
  if (!deps.alive()) return "stopped";
  try {
    const ws = await hooks.currentWorkspaceId();
    if (ws) {
      const content = await deps.invoke("workspace_read_file", { workspaceId: ws, relativePath: "data/llm_endpoints.json" });
      const list = endpointsFromFile(content);
      if (list.length) setSavedEndpointsSeed(list);
    }
  } catch {
    /* no saved endpoints */
  }
  if (!deps.alive()) return "stopped";

  const found = await probeHealth(ctl, base);
  if (found) {
    await markUp(deps, ctl, base, found);
    return "up";
  }
  if (!deps.alive()) return "stopped";
  let starting = false;
  try {
    starting = (await deps.invoke("is_backend_auto_starting")) === true;
  } catch {
    starting = false;
  }
  if (!starting) {
    if (stillOnLocal()) ctl.store.set({ serviceStatus: STOPPED });
    return "down";
  }
  return watchAutoStart(deps, ctl, base);
}

/** Waits for the backend the program is starting by itself and reports the outcome. */
export async function watchAutoStart(deps: StartDeps, ctl: ServiceController, base: string): Promise<StartOutcome> {
  const notify = ctl.deps.notify;
  const toast = notify.loading(t(AUTOSTART_LOADING));
  let found: { pid: number | null; version: string } | null = null;
  let cleared = false;
  let counted = 0;
  for (let attempt = 0; attempt < WATCH_ATTEMPTS; attempt++) {
    await deps.sleep(WATCH_INTERVAL_MS);
    if (!deps.alive()) {
      notify.dismiss(toast);
      return "stopped";
    }
    found = await probeHealth(ctl, base);
    if (found) {
      await markUp(deps, ctl, base, found);
      break;
    }
    if (!cleared) {
      try {
        cleared = (await deps.invoke("is_backend_auto_starting")) !== true;
      } catch {
        cleared = true;
      }
    }
    if (cleared && ++counted >= WATCH_AFTER_CLEARED) break;
  }
  if (found) {
    ctl.startGrace(GRACE_MS);
    notify.success(t(AUTOSTART_OK), toast);
    return "autostarted";
  }
  if (stillOnLocal()) ctl.store.set({ serviceStatus: STOPPED });
  notify.error(t(AUTOSTART_FAILED), toast);
  return "autostart-failed";
}

/** The text of a "quit_failed" event. */
export function quitFailedText(payload: unknown): string {
  const m = payload && typeof payload === "object" ? (payload as { message?: unknown }).message : undefined;
  return typeof m === "string" && m ? m : t(QUIT_FAILED_DEFAULT);
}

/** At most one resume per 3 s. */
export class ResumeGate {
  private last = -Infinity;
  /** True when a resume should run now (and records it). */
  take(now: number): boolean {
    if (now - this.last < RESUME_MIN_GAP_MS) return false;
    this.last = now;
    return true;
  }
}

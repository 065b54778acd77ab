// The page's service control: one object per page holding the dependencies, the store and the
// heartbeat counters; the work itself lives in lifecycle.ts, refresh.ts and panel.ts.
import type { Invoke } from "../../platform";
import { LOCAL_BASE, type DataMode } from "../backend/base";
import {
  changeConnection,
  currentRecord,
  currentStamp,
  dataModeOf,
  endAttempt,
  isCurrent,
  type Standing,
  subscribeConnection,
} from "../backend/connection";
import { BackendApi, type Send } from "../backend/routes";
import { isRemoteOwner } from "../configSource";
import {
  CLEARED_DRAFT,
  REMOTE_ID,
  SERVER_STATE_CLEARED,
  Store,
  connectionOf,
  initialServiceState,
  venvDirFor,
  type ServiceState,
  type SkillSource,
} from "../store";
import * as connect from "./connect";
import {
  HEARTBEAT_TIMEOUT_MS,
  applyTick,
  newCounters,
  startGrace,
  type HealthResult,
  type HeartbeatCounters,
  type TickContext,
  type TrayStatus,
} from "./heartbeat";
import * as life from "./lifecycle";
import * as panel from "./panel";
import { refreshStatus } from "./refresh";
import { bridgeSkills, skillSummaryOf, text, versionMismatch, type Rec } from "./wire";

export interface Notifier {
  /** Shows a loading toast until it is replaced or dismissed; answers its id. */
  loading(text: string): string;
  success(text: string, replaces?: string): void;
  error(text: string, replaces?: string): void;
  dismiss(id: string): void;
}

export interface ServiceDeps {
  isDesktop: boolean;
  invoke: Invoke;
  /** One backend request answered whatever its status (`backendRequest` in the page). */
  send: Send;
  sleep(ms: number): Promise<void>;
  now(): number;
  notify: Notifier;
  relaunch(): Promise<void>;
  /** The page's origin, the base of the web page's own requests. */
  origin: string;
  /** The heartbeat's time-out timer (the page's timers when absent). */
  timers?: Timers;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: never): void;
}

/** What the control needs of the workspaces and the platform. */
export interface WorkspaceView {
  currentWorkspaceId: string | null;
  workspaceIds: string[];
  /** The data root's `venv` folder; empty until the platform information is known. */
  venvDir: string;
  platformLoaded: boolean;
  desktopVersion: string;
}

/** The workspace view of a store state. */
export function workspaceViewOf(s: ServiceState): WorkspaceView {
  return {
    currentWorkspaceId: s.currentWorkspaceId,
    workspaceIds: s.workspaces.map((w) => w.id),
    venvDir: venvDirFor(s),
    platformLoaded: s.platformInfo !== null,
    desktopVersion: s.desktopVersion,
  };
}

/** The JSON body of `resp`, or the signal's reason once it aborts (also where aborting leaves a body running). */
function bodyWithin(resp: Response, signal: AbortSignal): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    if (signal.aborted) return onAbort();
    signal.addEventListener("abort", onAbort, { once: true });
    resp
      .json()
      .then(resolve, reject)
      .finally(() => signal.removeEventListener("abort", onAbort));
  });
}

export class ServiceController {
  readonly store: Store<ServiceState>;
  readonly counters: HeartbeatCounters = newCounters();
  readonly api: BackendApi;
  /** The fixed loopback base of the local service. */
  localBase = LOCAL_BASE;
  /** True while the apply-and-restart overlay is shown: the heartbeat does not tick. */
  overlayShown = false;
  /** True while a requested stop runs. */
  stopping = false;
  readonly ws: () => WorkspaceView;

  constructor(
    readonly deps: ServiceDeps,
    store?: Store<ServiceState>,
    ws?: () => WorkspaceView,
  ) {
    this.store = store ?? new Store(initialServiceState());
    this.ws = ws ?? (() => workspaceViewOf(this.store.get()));
    this.api = new BackendApi(() => this.httpApiBase(), deps.send);
    // Failures counted against one server say nothing of the next: a new server starts the count afresh.
    let server = currentRecord().server;
    subscribeConnection(() => {
      const now = currentRecord().server;
      if (now === server) return;
      server = now;
      this.counters.failures = 0;
      this.counters.recoveries = 0;
    });
  }

  /** The data mode, read from the connection record. */
  dataMode(): DataMode {
    return dataModeOf(currentRecord(), this.deps.isDesktop);
  }

  httpApiBase(): string {
    if (this.deps.isDesktop && this.dataMode() === "local") return this.localBase;
    return connectionOf(this.store.get(), this.deps.isDesktop, this.deps.origin).httpApiBase;
  }

  shouldUseHttpApi(): boolean {
    return connectionOf(this.store.get(), this.deps.isDesktop, this.deps.origin).shouldUseHttpApi;
  }

  /**
   * The desktop uses its local backend from now on (a start, or a join of one already running):
   * the connection moves to it unless it is there already, which ends a disconnect; a remote
   * service's `.env` draft is dropped. The user's choice (`byUser`, the default) also ends a
   * connect under way; the start sequence's confirmation of the backend it started on does not.
   */
  joinLocal(byUser = true): void {
    if (!this.deps.isDesktop) return;
    if (byUser) endAttempt();
    const s = this.store.get();
    const dropRemoteDraft = s.envLoadedFor === REMOTE_ID || isRemoteOwner(s.envLoadedFor);
    if (dropRemoteDraft) this.store.set(CLEARED_DRAFT);
    if (currentRecord().kind !== "local") changeConnection({ kind: "local" });
  }

  /**
   * The desktop leaves the service it used (disconnect, leaving an expired remote session): no
   * service is in use, nothing of the left server's state stays, and the top bar offers the
   * connect dialog even while the local backend runs; then a forced refresh (which leaves the
   * local backend alone until the user starts or joins it).
   */
  async disconnect(): Promise<void> {
    this.store.set({ ...CLEARED_DRAFT, ...SERVER_STATE_CLEARED, serviceStatus: { running: false, pid: null, pidFile: "" } });
    // A disconnect is a new connection even where the address stays: nothing asked before it is taken.
    changeConnection({ kind: "none" });
    await this.refreshStatus("local", this.localBase, true).catch(() => {});
  }

  /**
   * The connect dialog's confirm: the target is checked first and only a target that answers
   * changes the connection, whole; a failed attempt changes nothing (see connect.ts).
   */
  connectRemote = (typed: string) => connect.connectRemote(this, typed);
  /** A remote service checked (and logged in to): the connection moves to it whole. */
  remoteConnected = (url: string, version?: string, by?: { attempt: Standing; token?: string }) =>
    connect.remoteConnected(this, url, version, by);
  /** The user's move to the local backend: the connection moves to it whole, then a forced refresh. */
  localChosen = () => connect.localChosen(this);
  /** A login on the screen of the session that ended: the same connection goes on with it. */
  sessionResumed = (by: { attempt: Standing; token?: string }) => connect.sessionResumed(this, by);

  /** A request that rejects when nothing answers within `timeoutMs`; any status is an answer. */
  request(url: string, timeoutMs: number, init: RequestInit = {}): Promise<Response> {
    return this.deps.send(url, { ...init, timeoutMs });
  }

  venvDir(): string {
    return this.ws().venvDir;
  }

  readWorkspaceFile(workspaceId: string, relativePath: string): Promise<string> {
    return this.deps.invoke("workspace_read_file", { workspaceId, relativePath });
  }

  async listSkillsByBridge(workspaceId: string): Promise<Rec[]> {
    return bridgeSkills(await this.deps.invoke("brivok_list_skills", { venvDir: this.venvDir(), workspaceId }));
  }

  /** The skill list and its summary, with who listed them (counts of a service known to be down are not shown). */
  setSkills(skills: Rec[], from: SkillSource): void {
    this.store.set({ skills, skillSummary: skillSummaryOf(skills), skillsFrom: from });
  }

  checkVersionMismatch(backend: string): void {
    const v = versionMismatch(backend, this.ws().desktopVersion);
    if (v !== undefined) this.store.set({ versionMismatch: v });
  }

  // ---- heartbeat ----

  trayContext(): Pick<TickContext, "isDesktop" | "reportTray"> {
    return {
      isDesktop: this.deps.isDesktop,
      reportTray: (status: TrayStatus) => {
        this.deps.invoke("set_tray_backend_status", { status }).catch(() => {});
      },
    };
  }

  startGrace(ms: number): void {
    startGrace(this.counters, ms, this.deps.now());
  }

  /**
   * One GET of the health route: its answer and body within `HEARTBEAT_TIMEOUT_MS`. The timer
   * goes as soon as the body is read, so no time-out is left to fire between ticks.
   */
  async health(url: string): Promise<HealthResult> {
    const timers = this.deps.timers ?? (globalThis as unknown as Timers);
    const abort = new AbortController();
    const timer = timers.setTimeout(
      () => abort.abort(new DOMException("signal timed out", "TimeoutError")),
      HEARTBEAT_TIMEOUT_MS,
    );
    try {
      const resp = await this.deps.send(url, { signal: abort.signal });
      if (!resp.ok) return { ok: false };
      let version: string | undefined;
      try {
        version = text(((await bodyWithin(resp, abort.signal)) as { version?: unknown } | null)?.version) || undefined;
      } catch {
        // A body that stalls past the time-out fails the tick; one without JSON still counts.
        if (abort.signal.aborted) return { ok: false };
      }
      return { ok: true, version };
    } catch {
      return { ok: false };
    } finally {
      timers.clearTimeout(timer as never);
    }
  }

  async heartbeatTick(): Promise<void> {
    if (this.overlayShown) return;
    const workspaceId = this.ws().currentWorkspaceId;
    if (!workspaceId) return;
    const stamp = currentStamp();
    const health = await this.health(`${this.httpApiBase()}/api/health`);
    // A tick asked of the connection before a switch says nothing of the one in use now.
    if (!isCurrent(stamp)) return;
    const effect = await applyTick(this.counters, health, {
      ...this.trayContext(),
      mode: this.dataMode(),
      workspaceId,
      now: this.deps.now(),
      stopping: this.stopping,
      checkPidAlive: (id) => this.deps.invoke("brivok_check_pid_alive", { workspaceId: id }),
    });
    if (!isCurrent(stamp)) return;
    const state = this.counters.state;
    // While no service is in use (after a disconnect) an answer of the local backend does not take it up again.
    if (currentRecord().kind === "none" && (effect.kind === "up" || effect.kind === "degraded")) {
      if (this.store.get().heartbeatState !== state) this.store.set({ heartbeatState: state });
      return;
    }
    // The record stays the same object when its flag is already right, so an unchanged tick re-renders nothing.
    const withRunning = (s: ServiceState, running: boolean) =>
      s.serviceStatus?.running === running
        ? s.serviceStatus
        : s.serviceStatus
          ? { ...s.serviceStatus, running }
          : { running, pid: null, pidFile: "" };
    switch (effect.kind) {
      case "up":
        this.store.set((s) => ({
          heartbeatState: state,
          serviceStatus: withRunning(s, true),
          ...(effect.version ? { backendVersion: effect.version } : {}),
        }));
        break;
      case "degraded":
        this.store.set((s) => ({ heartbeatState: state, serviceStatus: withRunning(s, true) }));
        break;
      case "down":
        this.store.set((s) => ({ heartbeatState: state, serviceStatus: withRunning(s, false), backendVersion: null }));
        break;
      default:
        if (this.store.get().heartbeatState !== state) this.store.set({ heartbeatState: state });
    }
  }

  // ---- operations (see lifecycle.ts, refresh.ts, panel.ts) ----

  static readonly NEEDS_SERVICE = panel.NEEDS_SERVICE;

  waitForHealth = (base: string, timeoutMs = 60000) => life.waitForHealth(this, base, timeoutMs);
  waitForServiceDown = (base: string, timeoutMs = 15000) => life.waitForServiceDown(this, base, timeoutMs);
  probeLocalService = () => life.probeLocalService(this);
  probeEndpointHealth = (base: string) => life.probeEndpointHealth(this, base);
  startLocalServiceWithConflictCheck = (workspaceId: string) => life.startWithConflictCheck(this, workspaceId);
  closeConflict = () => this.store.set({ conflict: null });
  conflictStopAndRestart = () => life.conflictStopAndRestart(this);
  conflictConnect = () => life.conflictConnect(this);
  doStartLocalService = (workspaceId: string) => life.doStartLocalService(this, workspaceId);
  doStopService = (workspaceId?: string) => life.doStopService(this, workspaceId);
  stopService = () => life.stopService(this);
  restartService = () => life.restartService(this);
  refreshStatus = (mode?: DataMode, base?: string, force = false) => refreshStatus(this, mode, base, force);
  fetchServiceLog = (workspaceId: string) => panel.fetchServiceLog(this, workspaceId);
  checkAllEndpoints = () => panel.checkAllEndpoints(this);
  checkEndpoint = (name: string) => panel.checkEndpoint(this, name);
  checkImChannels = () => panel.checkImChannels(this);
  stopAllProcesses = () => panel.stopAllProcesses(this);
  toggleAutostart = () => panel.toggleAutostart(this);
  toggleAutoUpdate = () => panel.toggleAutoUpdate(this);
  onSwitchWorkspace = (id: string, reload: () => Promise<void>) => panel.switchWorkspace(this, id, reload);
  onCreateWorkspace = (id: string, name: string, reload: () => Promise<void>) => panel.createWorkspace(this, id, name, reload);
}

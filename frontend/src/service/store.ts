// The one store of the page: connection, service status, workspaces, platform information and
// the `.env` draft. Views read it through the hooks in `hooks.ts`; nothing writes it during render.
import type { UpdateInfo } from "../platform";
import { IS_DESKTOP } from "../platform/flags";
import { IDLE_PROGRESS, type UpdateProgress } from "../platform/updater";
import { computeHttpApiBase, computeShouldUseHttpApi, pageOrigin, type DataMode } from "./backend/base";
import {
  currentRecord,
  currentStamp,
  dataModeOf,
  isCurrent,
  setWorkspace,
  type ConnectionRecord,
  type ConnectionStamp,
} from "./backend/connection";
import type { HeartbeatState } from "./control/heartbeat";
import type { PlatformInfo, ProcessInfo, ServiceStatus, TextFileContent, WorkspaceInfo } from "../platform/commands";

export type { DataMode, PlatformInfo, ProcessInfo, ServiceStatus, TextFileContent, WorkspaceInfo };

export type { UpdateProgress };

export interface EndpointSummary {
  name: string;
  provider: string;
  apiType: string;
  baseUrl: string;
  model: string;
  keyEnv: string;
  keyPresent: boolean;
  enabled: boolean;
}

export interface EndpointHealth {
  status: string;
  latencyMs: number | null;
  error: string | null;
  errorCategory: string | null;
  consecutiveFailures: number;
  cooldownRemaining: number;
  isExtendedCooldown: boolean;
  lastCheckedAt: string | null;
}

export interface ImHealth {
  status: string;
  error: string | null;
  lastCheckedAt: string | null;
}

export interface SkillSummary {
  count: number;
  systemCount: number;
  externalCount: number;
}

export type AvailableUpdate = Pick<UpdateInfo, "version" | "downloadAndInstall">;

export interface Conflict {
  pid: number;
  version: string;
  workspaceId: string;
}

/** A service being started or stopped by this page (the badge shows it instead of the status). */
export type ServicePhase = "idle" | "starting" | "stopping";

export interface ServiceState {
  serviceStatus: ServiceStatus | null;
  heartbeatState: HeartbeatState;
  autostartEnabled: boolean | null;
  autoUpdateEnabled: boolean | null;
  envDraft: Record<string, string>;
  endpointSummary: EndpointSummary[];
  endpointHealth: Record<string, EndpointHealth>;
  imHealth: Record<string, ImHealth>;
  skillSummary: SkillSummary | null;
  skills: unknown[] | null;
  /** Who listed the skills: the running service, or the bridge (which also answers while it is down). */
  skillsFrom: SkillSource | null;
  serviceLog: TextFileContent | null;
  detectedProcesses: ProcessInfo[];
  backendVersion: string | null;
  versionMismatch: { backend: string; desktop: string } | null;
  newRelease: { latest: string; current: string } | null;
  updateAvailable: AvailableUpdate | null;
  updateProgress: UpdateProgress;
  conflict: Conflict | null;
  refreshError: string | null;
  servicePhase: ServicePhase;
  /** Platform information (none until the first `refreshAll`). */
  platformInfo: PlatformInfo | null;
  /** The data root in use (custom root or BRIVOK_ROOT included); none until read. */
  currentRoot: string | null;
  /** Whether reading the platform information succeeded (undefined before the first try). */
  platformOk: boolean | undefined;
  workspaces: WorkspaceInfo[];
  currentWorkspaceId: string | null;
  desktopVersion: string;
  /** Keys of the `.env` draft the user changed since the last load or save. */
  envEdited: string[];
  /** The owner whose `.env` the draft holds (`draftOwner`: a workspace id or a remote server); empty when none. */
  envLoadedFor: string;
  /** The connection the draft was read (or first edited) under; a save under another is refused. */
  envStamp: ConnectionStamp | null;
  /** Why the connected remote server's `.env` could not be read (nothing is saved to it until it is). */
  envReadError: string | null;
  /** Views the user switched off (from the backend). */
  disabledViews: string[];
  multiAgentEnabled: boolean;
  /** Backend package installed / environment ready (false until the start learns otherwise). */
  backendInstalled: boolean;
  envReady: boolean;
  /** The service that answered on the loopback base when the onboarding opened. */
  existingService: { version: string; pid: number | null } | null;
  /** The apply-and-restart overlay's phase; while set the heartbeat does not tick. */
  restartOverlay: OverlayPhase;
}

export type SkillSource = "service" | "bridge";

export type OverlayPhase = null | "saving" | "restarting" | "waiting" | "done" | "fail" | "notRunning";

export function initialServiceState(): ServiceState {
  return {
    serviceStatus: null,
    heartbeatState: "dead",
    autostartEnabled: null,
    autoUpdateEnabled: null,
    envDraft: {},
    endpointSummary: [],
    endpointHealth: {},
    imHealth: {},
    skillSummary: null,
    skills: null,
    skillsFrom: null,
    serviceLog: null,
    detectedProcesses: [],
    backendVersion: null,
    versionMismatch: null,
    newRelease: null,
    updateAvailable: null,
    updateProgress: IDLE_PROGRESS,
    conflict: null,
    refreshError: null,
    servicePhase: "idle",
    platformInfo: null,
    currentRoot: null,
    platformOk: undefined,
    workspaces: [],
    currentWorkspaceId: null,
    desktopVersion: "0.0.0",
    envEdited: [],
    envLoadedFor: "",
    envStamp: null,
    envReadError: null,
    disabledViews: [],
    multiAgentEnabled: false,
    backendInstalled: false,
    envReady: false,
    restartOverlay: null,
    existingService: null,
  };
}

/** What requests need of the connection, derived in one place from the connection record. */
export interface Connection {
  dataMode: DataMode;
  apiBaseUrl: string;
  httpApiBase: string;
  shouldUseHttpApi: boolean;
}

/**
 * The connection's values: the data mode and base from the record (`apiBaseUrl` is the record's
 * base), whether the service is in use from the record and the service's state (never while none is).
 */
export function connectionOf(
  s: Pick<ServiceState, "serviceStatus">,
  desktop = IS_DESKTOP,
  origin = pageOrigin(),
  r: ConnectionRecord = currentRecord(),
): Connection {
  const dataMode = dataModeOf(r, desktop);
  return {
    dataMode,
    apiBaseUrl: r.base,
    httpApiBase: computeHttpApiBase(dataMode, r.base, desktop, origin),
    shouldUseHttpApi: r.kind !== "none" && computeShouldUseHttpApi(dataMode, s.serviceStatus?.running === true),
  };
}

/** `venvDir`: the data root joined with "venv" in the root's own separator style. */
export function venvDirOf(root: string | undefined | null): string {
  if (!root) return "";
  const sep = root.includes("\\") ? "\\" : "/";
  return root.replace(/[\\/]+$/, "") + sep + "venv";
}

/** The `venv` folder the program starts the backend from: that of the data root in use. */
export function venvDirFor(s: Pick<ServiceState, "currentRoot" | "platformInfo">): string {
  return venvDirOf(s.currentRoot ?? s.platformInfo?.brivokRootDir);
}

/** A draft after loading `loaded`: the keys the user changed keep their values. */
export function mergeDraft(draft: Record<string, string>, edited: string[], loaded: Record<string, string>): Record<string, string> {
  const out = { ...loaded };
  for (const k of edited) if (Object.prototype.hasOwnProperty.call(draft, k)) out[k] = draft[k];
  return out;
}

export class Store<T extends object> {
  private state: T;
  private readonly subs = new Set<() => void>();

  constructor(initial: T) {
    this.state = initial;
  }

  get = (): T => this.state;

  /** Merges `patch`; a patch that changes no value (compared with Object.is) notifies nobody. */
  set(patch: Partial<T> | ((s: T) => Partial<T>)): void {
    const p = typeof patch === "function" ? patch(this.state) : patch;
    const cur = this.state as Record<string, unknown>;
    const changed = Object.entries(p).some(([k, v]) => !Object.is(cur[k], v) || !(k in cur));
    if (!changed) return;
    this.state = { ...this.state, ...p };
    this.subs.forEach((f) => f());
  }

  subscribe = (f: () => void): (() => void) => {
    this.subs.add(f);
    return () => this.subs.delete(f);
  };
}

/** The page's one store (each window runs its own page and so its own store). */
export const appStore = new Store<ServiceState>(initialServiceState());

// The connection is for the workspace the page has current: learning the first one is no switch.
setWorkspace(appStore.get().currentWorkspaceId ?? "");
appStore.subscribe(() => setWorkspace(appStore.get().currentWorkspaceId ?? ""));

// ---- the `.env` draft ----

/** Values the draft shows for keys the `.env` does not set. */
export const ENV_DEFAULTS: Record<string, string> = { DESKTOP_ENABLED: "true", MCP_ENABLED: "true" };
/** The draft's owner id for the local backend without a workspace; remote servers add their base. */
export const REMOTE_ID = "__remote__";

/** The store patch that loads `.env` values into the draft for `id`; keys the user changed keep their values. */
export function loadDraftPatch(s: ServiceState, loaded: Record<string, string>, id: string): Partial<ServiceState> {
  // Edits belong to the `.env` they were made on, under the same connection: others start clean.
  const sameConnection = !s.envStamp || isCurrent(s.envStamp);
  const edited = sameConnection && (s.envLoadedFor === "" || s.envLoadedFor === id) ? s.envEdited : [];
  const base = sameConnection ? s.envDraft : {};
  return { envDraft: mergeDraft(base, edited, { ...ENV_DEFAULTS, ...loaded }), envEdited: edited, envLoadedFor: id, envReadError: null };
}

/** `loadDraftPatch` for values read under `stamp`: the draft records that connection. */
export function loadDraftPatchUnder(
  s: ServiceState,
  loaded: Record<string, string>,
  id: string,
  stamp: ConnectionStamp = currentStamp(),
): Partial<ServiceState> {
  return { ...loadDraftPatch(s, loaded, id), envStamp: stamp };
}

/** The store patch of a user's edit of one key (a draft not yet read belongs to the connection in use). */
export function editDraftPatch(s: ServiceState, key: string, value: string): Partial<ServiceState> {
  return {
    envDraft: { ...s.envDraft, [key]: value },
    envEdited: s.envEdited.includes(key) ? s.envEdited : [...s.envEdited, key],
    ...(s.envStamp ? {} : { envStamp: currentStamp() }),
  };
}

/** The store patch after `keys` were written: they are no longer unsaved edits. */
export function savedDraftPatch(s: ServiceState, keys: string[]): Partial<ServiceState> {
  return { envEdited: s.envEdited.filter((k) => !keys.includes(k)) };
}

/** What the store holds of the server the page leaves (a disconnect, a connect): nothing of it stays for the next. */
export const SERVER_STATE_CLEARED: Partial<ServiceState> = {
  backendVersion: null,
  versionMismatch: null,
  endpointSummary: [],
  endpointHealth: {},
  imHealth: {},
};

/** The store patch that forgets the draft (workspace switch or creation, disconnect). */
export const CLEARED_DRAFT: Partial<ServiceState> = { envDraft: {}, envEdited: [], envLoadedFor: "", envStamp: null, envReadError: null };

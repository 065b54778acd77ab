// The service state shared by the root and the views, as a small external store.
import type { UpdateInfo } from "../platform";
import { IDLE_PROGRESS, type UpdateProgress } from "../platform/updater";
import type { DataMode, HeartbeatState } from "./heartbeat";

export type { UpdateProgress };

export interface ServiceStatus {
  running: boolean;
  pid: number | null;
  pidFile: string;
  heartbeatPhase?: string;
  heartbeatStale?: boolean | null;
  heartbeatAgeSecs?: number | null;
}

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

export interface TextFileContent {
  path: string;
  content: string;
  truncated: boolean;
}

export interface ProcessInfo {
  pid: number;
  cmd: string;
}

export type AvailableUpdate = Pick<UpdateInfo, "version" | "downloadAndInstall">;

export interface Conflict {
  pid: number;
  version: string;
  workspaceId: string;
}

export interface ServiceState {
  dataMode: DataMode;
  apiBaseUrl: string;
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
  serviceLog: TextFileContent | null;
  detectedProcesses: ProcessInfo[];
  backendVersion: string | null;
  versionMismatch: { backend: string; desktop: string } | null;
  newRelease: { latest: string; current: string } | null;
  updateAvailable: AvailableUpdate | null;
  updateProgress: UpdateProgress;
  conflict: Conflict | null;
  refreshError: string | null;
}

export function initialServiceState(dataMode: DataMode, apiBaseUrl: string): ServiceState {
  return {
    dataMode,
    apiBaseUrl,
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
    serviceLog: null,
    detectedProcesses: [],
    backendVersion: null,
    versionMismatch: null,
    newRelease: null,
    updateAvailable: null,
    updateProgress: IDLE_PROGRESS,
    conflict: null,
    refreshError: null,
  };
}

export class Store<T extends object> {
  private state: T;
  private readonly subs = new Set<() => void>();

  constructor(initial: T) {
    this.state = initial;
  }

  get = (): T => this.state;

  set(patch: Partial<T> | ((s: T) => Partial<T>)): void {
    const p = typeof patch === "function" ? patch(this.state) : patch;
    this.state = { ...this.state, ...p };
    this.subs.forEach((f) => f());
  }

  subscribe = (f: () => void): (() => void) => {
    this.subs.add(f);
    return () => this.subs.delete(f);
  };
}

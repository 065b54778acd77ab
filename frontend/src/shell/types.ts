// The shared state of the root view and the operations it hands to views.
import type { DataMode } from "../platform/api";
import type { StepId, ViewId } from "./routes";

export interface PlatformInfo {
  os: string;
  arch: string;
  homeDir: string;
  brivokRootDir: string;
  [k: string]: unknown;
}

export interface WorkspaceInfo {
  id: string;
  name: string;
  path?: string;
  isCurrent?: boolean;
}

export type { ServiceStatus } from "../service/store";
export type { HeartbeatState } from "../service/heartbeat";
import type { ServiceStatus } from "../service/store";
import type { HeartbeatState } from "../service/heartbeat";

export interface ViewProps {
  view: ViewId;
  stepId: StepId;
  setView: (v: ViewId) => void;
  setStepId: (s: StepId) => void;
  platformInfo: PlatformInfo | null;
  /** The `venv` folder of the data root in use ("" until known). */
  venvDir: string;
  workspaces: WorkspaceInfo[];
  currentWorkspaceId: string | null;
  serviceStatus: ServiceStatus | null;
  setServiceStatus: (s: ServiceStatus | null) => void;
  heartbeatState: HeartbeatState;
  dataMode: DataMode;
  apiBaseUrl: string;
  httpApiBase: string;
  shouldUseHttpApi: boolean;
  disabledViews: string[];
  toggleViewDisabled: (id: ViewId, disabled: boolean) => void;
  multiAgentEnabled: boolean;
  storeVisible: boolean;
  setStoreVisible?: (on: boolean) => void;
  desktopVersion: string;
  backendVersion: string | null;
  versionMismatch: { backend: string; desktop: string } | null;
  refreshAll: () => Promise<void>;
  refreshStatus: (opts?: { force?: boolean }) => Promise<void>;
  askConfirm: (message: string, onConfirm: () => void) => void;
  /** The service that answered on the loopback base when the onboarding opened. */
  existingService?: { version: string; pid: number | null } | null;
  /** Backend package installed / environment ready (false until the start learns otherwise). */
  backendInstalled?: boolean;
  envReady?: boolean;
  setInstalled?: (installed: boolean, envReady: boolean) => void;
}

// Records of the root view shared with the views.
export type { PlatformInfo, WorkspaceInfo, ServiceStatus } from "../service/store";
export type { HeartbeatState } from "../service/control/heartbeat";

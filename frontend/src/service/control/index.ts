// Service control: start, stop, restart, heartbeat and refresh (logic only, no React).
export { ServiceController, workspaceViewOf, type Notifier, type ServiceDeps, type WorkspaceView } from "./controller";
export * from "./heartbeat";
export { NEEDS_SERVICE } from "./panel";
export { START_FAILED, START_UNREACHABLE, STILL_RUNNING } from "./lifecycle";
export {
  bridgeSkills,
  buildImHealth,
  endpointRowsFromFile,
  healthFromResult,
  healthMap,
  skillSummaryOf,
  versionMismatch,
} from "./wire";
export { parseEnv } from "../backend/env";
export { errorText } from "../backend/errors";
export { LOCAL_BASE } from "../backend/base";

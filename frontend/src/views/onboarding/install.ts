// The first-run install: workspace, backend environment, commands, log-on start,
// service start and the collected configuration, each step a task row and a log line.
// The steps are in installSteps.ts, the rows and the log in installLog.ts.
import {
  InstallRecorder, buildTasks, dateLabelOf, errorText, logHeader,
  type CliChoice, type EndpointLists, type InstallTask, type InstallTexts,
} from "./installLog";
import {
  checkBackend, commandsAndAutostart, prepareWorkspace, saveEndpoints, saveEnv, startService, writeEndpointsEarly,
} from "./installSteps";

export {
  ZH_TASK_TEXTS, buildTasks, chosenCommands, clockStamp, dateLabelOf, errorText, logHeader,
  type CliChoice, type EndpointLists, type InstallTask, type InstallTexts, type SavedEndpoint, type TaskId, type TaskStatus,
} from "./installLog";
export { ENDPOINTS_PATH, HTTP_WAIT_ATTEMPTS, HTTP_WAIT_INTERVAL_MS, PYTHON_NEEDED, pickPython } from "./installSteps";

export interface InstallInput {
  lists: EndpointLists;
  envDraft: Record<string, string>;
  cli: CliChoice;
  venvDir: string;
  workspaceIds: string[];
  currentWorkspaceId: string | null;
  /** The translated name of the workspace created when none exists. */
  defaultWorkspaceName: string;
}

export interface InstallDeps {
  isDesktop: boolean;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** A request that rejects when nothing answers within `timeoutMs`. */
  request(url: string, timeoutMs: number, init?: RequestInit): Promise<Response>;
  sleep(ms: number): Promise<void>;
  now(): Date;
  /** The fixed local base probed for health. */
  localBase: string;
  /** The base of the configuration requests, read when they are sent. */
  httpApiBase(): string;
  texts: InstallTexts;
  onTasks(tasks: InstallTask[]): void;
  /** A progress line: the plain text and the text with the local time in front. */
  onLog(text: string, stamped: string): void;
  setWorkspaces(ids: string[], current: string): void;
  /** The backend answers on the local base. */
  markRunning(opts: { remote: boolean }): void;
  autostartEnabled(): void;
  warn(msg: string, extra?: Record<string, unknown>): void;
}

export interface InstallResult {
  error: boolean;
  logPath: string | null;
  workspaceId: string | null;
  answering: boolean;
}

/** Runs the install; it never throws and always reports what it did. */
export async function runOnboardingInstall(deps: InstallDeps, input: InstallInput): Promise<InstallResult> {
  const result: InstallResult = { error: false, logPath: null, workspaceId: null, answering: false };
  if (!deps.isDesktop) return result;
  const { invoke } = deps;

  // The log file and its header.
  let logPath: string | null = null;
  try {
    const p = await invoke<string>("start_onboarding_log", { dateLabel: dateLabelOf(deps.now()) });
    logPath = typeof p === "string" && p ? p : null;
  } catch {
    logPath = null;
  }
  result.logPath = logPath;
  const fileLine = (line: string) => {
    if (logPath) invoke("append_onboarding_log", { logPath, line }).catch(() => {});
  };
  if (logPath)
    invoke("append_onboarding_log_lines", { logPath, lines: logHeader(input.lists.endpoints, input.envDraft) }).catch(() => {});

  const rec = new InstallRecorder(buildTasks(input, deps.texts), { now: deps.now, onTasks: deps.onTasks, onLog: deps.onLog, fileLine });
  const ctx = { deps, input, rec, result };
  try {
    const ws = await prepareWorkspace(ctx);
    await writeEndpointsEarly(ctx, ws);
    await checkBackend(ctx);
    await commandsAndAutostart(ctx);
    await startService(ctx, ws);
    await saveEndpoints(ctx, ws);
    await saveEnv(ctx, ws);
    rec.log("✓ 全部配置完成!");
  } catch (e) {
    const msg = errorText(e);
    rec.log(`配置过程出错: ${msg}`);
    rec.failRunning(msg);
    result.error = true;
  }
  if (logPath) rec.log(`安装日志已保存至: ${logPath}`);
  return result;
}

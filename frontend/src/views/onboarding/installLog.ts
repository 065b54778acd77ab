// The install's task rows and its progress log: each task change goes to the
// page and, stamped, to the install log file when one could be started.
import { zh } from "../../i18n/groups/onboarding";
import { IM_KEYS } from "../../service/envKeys";
import { readableError } from "./readableError";

export type TaskStatus = "pending" | "running" | "done" | "error" | "skipped";
export type TaskId = "workspace" | "backend-check" | "cli" | "autostart" | "service-start" | "http-wait" | "llm-config" | "env-save";

export interface InstallTask {
  id: TaskId;
  label: string;
  status: TaskStatus;
  detail?: string;
}

/** One endpoint as the editor saved it; only these keys are read here. */
export interface SavedEndpoint {
  name: string;
  base_url?: string;
  model?: string;
  api_key_env?: string;
  [k: string]: unknown;
}

export interface EndpointLists {
  endpoints: SavedEndpoint[];
  compiler: SavedEndpoint[];
  stt: SavedEndpoint[];
}

export interface CliChoice {
  brivok: boolean;
  bv: boolean;
  addToPath: boolean;
  autostart: boolean;
}

/** Task labels; the rest of the log is the program's own fixed text. */
export interface InstallTexts {
  workspace: string;
  backendCheck: string;
  /** Contains "{{names}}". */
  cli: string;
  autostart: string;
  serviceStart: string;
  httpWait: string;
  llmConfig: string;
  envSave: string;
}

/** The Chinese task labels of the onboarding texts. */
export const ZH_TASK_TEXTS: InstallTexts = zh.tasks;

const two = (n: number) => String(n).padStart(2, "0");

/** "[HH:MM:SS]" in local time. */
export function clockStamp(d: Date): string {
  return `[${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}]`;
}

/** The install log's date label: the UTC time to the second, "T" as "_" and ":" as "-". */
export function dateLabelOf(d: Date): string {
  return d.toISOString().slice(0, 19).replace("T", "_").replace(/:/g, "-");
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/** The chosen command names in their fixed order. */
export function chosenCommands(c: CliChoice): string[] {
  return [...(c.brivok ? ["brivok"] : []), ...(c.bv ? ["bv"] : [])];
}

/** The log header: endpoints without keys, IM keys only as set or not set. */
export function logHeader(endpoints: SavedEndpoint[], envDraft: Record<string, string>): string[] {
  const lines = ["", "=== LLM 配置 ==="];
  if (!endpoints.length) lines.push("  (无)");
  for (const e of endpoints)
    lines.push(`  - ${e.name}: base_url=${e.base_url || ""}, model=${e.model || ""}, api_key_env=${e.api_key_env || "(无)"}`);
  lines.push("", "=== IM 配置（仅键名，不记录密钥值）===");
  for (const k of IM_KEYS) lines.push(`  - ${k}: ${(envDraft[k] ?? "") !== "" ? "(已设置)" : "(未设置)"}`);
  lines.push("", "=== 流程日志 ===");
  return lines;
}

export function buildTasks(input: { cli: CliChoice; lists: EndpointLists }, texts: InstallTexts): InstallTask[] {
  const names = chosenCommands(input.cli);
  const tasks: InstallTask[] = [
    { id: "workspace", label: texts.workspace, status: "pending" },
    { id: "backend-check", label: texts.backendCheck, status: "pending" },
  ];
  if (names.length) tasks.push({ id: "cli", label: texts.cli.replace("{{names}}", names.join(", ")), status: "pending" });
  if (input.cli.autostart) tasks.push({ id: "autostart", label: texts.autostart, status: "pending" });
  tasks.push(
    { id: "service-start", label: texts.serviceStart, status: "pending" },
    { id: "http-wait", label: texts.httpWait, status: "pending" },
    { id: "llm-config", label: texts.llmConfig, status: input.lists.endpoints.length ? "pending" : "skipped" },
    { id: "env-save", label: texts.envSave, status: "pending" },
  );
  return tasks;
}

export interface RecorderDeps {
  now(): Date;
  onTasks(tasks: InstallTask[]): void;
  onLog(text: string, stamped: string): void;
  /** Appends one line to the log file (a no-op without one). */
  fileLine(line: string): void;
}

/** The task rows and the log lines of one install. */
export class InstallRecorder {
  constructor(private tasks: InstallTask[], private readonly d: RecorderDeps) {
    d.onTasks(tasks);
  }

  fileLine(line: string): void {
    this.d.fileLine(line);
  }

  stamp(): string {
    return clockStamp(this.d.now());
  }

  log(text: string): void {
    const stamped = `${this.stamp()} ${text}`;
    this.d.onLog(text, stamped);
    this.d.fileLine(stamped);
  }

  /** Sets a task's status; `lineDetail` replaces the detail in the file line. */
  setTask(id: TaskId, status: TaskStatus, detail?: string, lineDetail?: string): void {
    const t = this.tasks.find((x) => x.id === id);
    if (!t) return;
    this.tasks = this.tasks.map((x) => (x.id === id ? { ...x, status, detail } : x));
    this.d.onTasks(this.tasks);
    const d = lineDetail ?? detail;
    this.d.fileLine(`${this.stamp()} [任务] ${t.label}: ${status}${d ? ` - ${d}` : ""}`);
  }

  /** A failed task: its row shows the reason as one readable line, its file line `lineDetail`. */
  fail(id: TaskId, error: string, lineDetail: string = error): void {
    this.setTask(id, "error", readableError(error), lineDetail);
  }

  /** The install ended early: the step it was in failed with `error`. */
  failRunning(error: string): void {
    for (const t of this.tasks.filter((x) => x.status === "running")) this.fail(t.id, error);
  }

  setDetail(id: TaskId, detail: string): void {
    this.tasks = this.tasks.map((x) => (x.id === id ? { ...x, detail } : x));
    this.d.onTasks(this.tasks);
  }
}

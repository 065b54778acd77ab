// The first-run install: workspace, backend environment, commands, log-on start,
// service start and the collected configuration, each step a task row and a log line.
import { IM_KEYS } from "../../service/envKeys";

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

export const ZH_TASK_TEXTS: InstallTexts = {
  workspace: "准备工作区",
  backendCheck: "检查后端环境",
  cli: "注册 CLI 命令 ({{names}})",
  autostart: "开启开机自启",
  serviceStart: "启动后端服务",
  httpWait: "等待 HTTP 服务就绪",
  llmConfig: "保存 LLM 配置",
  envSave: "保存环境变量",
};

export interface InstallResult {
  error: boolean;
  logPath: string | null;
  workspaceId: string | null;
  answering: boolean;
}

export const HTTP_WAIT_ATTEMPTS = 20;
export const HTTP_WAIT_INTERVAL_MS = 2000;
export const ENDPOINTS_PATH = "data/llm_endpoints.json";
/** The Python the backend needs, named when no interpreter qualifies. */
export const PYTHON_NEEDED = "Python 3.11 或更高版本";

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

export function buildTasks(input: Pick<InstallInput, "cli" | "lists">, texts: InstallTexts): InstallTask[] {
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

interface PythonCandidate {
  command?: unknown;
  versionText?: unknown;
  isUsable?: unknown;
}

/** The interpreter to make the venv with: the first usable candidate, else an error naming what is needed. */
export function pickPython(candidates: unknown): string[] {
  const list = Array.isArray(candidates) ? (candidates as PythonCandidate[]) : [];
  const usable = list.find((c) => c && c.isUsable === true && Array.isArray(c.command) && c.command.length > 0);
  if (usable) return (usable.command as unknown[]).map(String);
  const seen = list
    .map((c) => (c && typeof c.versionText === "string" ? c.versionText : ""))
    .filter(Boolean)
    .join("; ");
  throw new Error(`未找到可用的 Python，创建 venv 需要 ${PYTHON_NEEDED}${seen ? `（检测结果: ${seen}）` : ""}`);
}

const cut = (s: string, n: number) => (s.length > n ? s.slice(0, n) : s);

async function probe(deps: InstallDeps): Promise<boolean> {
  try {
    const r = await deps.request(`${deps.localBase}/api/health`, 3000);
    return r.ok;
  } catch {
    return false;
  }
}

async function postJson(deps: InstallDeps, path: string, body: unknown): Promise<Record<string, unknown>> {
  const r = await deps.request(`${deps.httpApiBase()}${path}`, 30000, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  try {
    const j = (await r.json()) as unknown;
    return j && typeof j === "object" ? (j as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** Runs the install; it never throws and always reports what it did. */
export async function runOnboardingInstall(deps: InstallDeps, input: InstallInput): Promise<InstallResult> {
  const result: InstallResult = { error: false, logPath: null, workspaceId: null, answering: false };
  if (!deps.isDesktop) return result;
  const { invoke } = deps;
  const { lists, envDraft } = input;
  const endpoints = lists.endpoints;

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
  if (logPath) invoke("append_onboarding_log_lines", { logPath, lines: logHeader(endpoints, envDraft) }).catch(() => {});

  let tasks = buildTasks(input, deps.texts);
  deps.onTasks(tasks);
  const log = (text: string) => {
    const stamped = `${clockStamp(deps.now())} ${text}`;
    deps.onLog(text, stamped);
    fileLine(stamped);
  };
  /** Sets a task's status; `lineDetail` replaces the detail in the file line. */
  const setTask = (id: TaskId, status: TaskStatus, detail?: string, lineDetail?: string) => {
    const t = tasks.find((x) => x.id === id);
    if (!t) return;
    tasks = tasks.map((x) => (x.id === id ? { ...x, status, detail } : x));
    deps.onTasks(tasks);
    const d = lineDetail ?? detail;
    fileLine(`${clockStamp(deps.now())} [任务] ${t.label}: ${status}${d ? ` - ${d}` : ""}`);
  };
  const setDetail = (id: TaskId, detail: string) => {
    tasks = tasks.map((x) => (x.id === id ? { ...x, detail } : x));
    deps.onTasks(tasks);
  };

  try {
    // Workspace.
    setTask("workspace", "running");
    log("正在创建工作区...");
    let ws = input.currentWorkspaceId;
    if (!ws || !input.workspaceIds.length) {
      const list = await invoke<Array<{ id: string }>>("list_workspaces");
      if (Array.isArray(list) && list.length) {
        ws = list[0].id;
        deps.setWorkspaces(list.map((w) => w.id), ws);
        log("✓ 工作区已存在");
      } else {
        await invoke("create_workspace", { name: input.defaultWorkspaceName, id: "default", setCurrent: true });
        await invoke("set_current_workspace", { id: "default" });
        ws = "default";
        deps.setWorkspaces(["default"], ws);
        log("✓ 工作区创建完成");
      }
    } else {
      log("✓ 工作区已存在");
    }
    setTask("workspace", "done");
    result.workspaceId = ws;

    // First LLM save, straight into the workspace.
    if (endpoints.length) {
      setTask("llm-config", "running");
      await invoke("workspace_write_file", {
        workspaceId: ws,
        relativePath: ENDPOINTS_PATH,
        content: JSON.stringify({ endpoints, settings: {} }, null, 2),
      });
      log("✓ LLM 配置已保存");
      setTask("llm-config", "done", `${endpoints.length} 个端点`);
    }

    // Backend environment.
    setTask("backend-check", "running");
    try {
      const a = await invoke<{ bundled?: boolean; venvReady?: boolean }>("check_backend_availability", { venvDir: input.venvDir });
      if (!a?.bundled && !a?.venvReady) {
        log("未找到可用后端，尝试自动创建 venv 并安装 brivok...");
        setDetail("backend-check", "创建 venv...");
        const pythonCommand = pickPython(await invoke("detect_python"));
        await invoke("create_venv", { pythonCommand, venvDir: input.venvDir });
        setDetail("backend-check", "安装 brivok...");
        await invoke("pip_install", { venvDir: input.venvDir, packageSpec: "brivok" });
        log("✓ 已自动安装后端环境");
      } else {
        log(a.bundled ? "✓ 使用内置后端" : "✓ 使用 venv 后端");
      }
      setTask("backend-check", "done");
    } catch (e) {
      const msg = errorText(e);
      log(`⚠ 后端环境检查失败: ${msg}`);
      setTask("backend-check", "error", cut(msg, 120), msg);
    }

    // Commands on the PATH.
    const names = chosenCommands(input.cli);
    if (names.length) {
      setTask("cli", "running");
      log("注册 CLI 命令...");
      try {
        const answer = errorText(await invoke<string>("register_cli", { commands: names, addToPath: input.cli.addToPath }));
        log(`✓ ${answer}`);
        setTask("cli", "done", undefined, answer);
      } catch (e) {
        const msg = errorText(e);
        log(`⚠ CLI 命令注册失败: ${msg}`);
        setTask("cli", "error", msg);
      }
    }

    // Start at log-on.
    if (input.cli.autostart) {
      setTask("autostart", "running");
      try {
        await invoke("autostart_set_enabled", { enabled: true });
        deps.autostartEnabled();
        log("✓ 已开启开机自启");
        setTask("autostart", "done");
      } catch (e) {
        const msg = errorText(e);
        log(`⚠ 开启开机自启失败: ${msg}`);
        setTask("autostart", "error", cut(msg, 120));
      }
    }

    // Service start and the wait for its HTTP service.
    setTask("service-start", "running");
    if (await probe(deps)) {
      log("✓ 后端已在运行（由 ob-welcome 提前启动）");
      deps.markRunning({ remote: true });
      result.answering = true;
      setTask("service-start", "done", "已在运行");
      setTask("http-wait", "done", "已就绪");
    } else {
      log("正在启动后端服务...");
      let started = false;
      try {
        await invoke("brivok_service_start", { venvDir: input.venvDir, workspaceId: ws });
        started = true;
      } catch (e) {
        const msg = errorText(e);
        log(`⚠ 服务启动失败: ${msg}（可稍后手动启动）`);
        setTask("service-start", "error", cut(msg, 120), cut(msg, 200));
        setTask("http-wait", "skipped", "服务启动失败");
        if (msg.length > 200) {
          log("--- 详细错误信息 ---");
          log(msg);
        }
        result.error = true;
      }
      if (started) {
        log("✓ 后端服务已启动");
        setTask("service-start", "done");
        setTask("http-wait", "running");
        log("等待 HTTP 服务就绪...");
        for (let k = 1; k <= HTTP_WAIT_ATTEMPTS; k++) {
          await deps.sleep(HTTP_WAIT_INTERVAL_MS);
          const waited = `已等待 ${2 * k}s...`;
          setDetail("http-wait", waited);
          if (k >= 2) fileLine(`${clockStamp(deps.now())} [任务] ${deps.texts.httpWait}: ${waited}`);
          if (await probe(deps)) {
            log("✓ HTTP 服务已就绪");
            deps.markRunning({ remote: false });
            result.answering = true;
            setTask("http-wait", "done", `${2 * k}s`);
            break;
          }
          if (k % 5 === 0) log(`仍在等待 HTTP 服务启动... (${2 * k}s)`);
        }
        if (!result.answering) {
          log("⚠ HTTP 服务尚未就绪，可进入主页面后手动刷新");
          setTask("http-wait", "error", "超时");
        }
      }
    }

    // Second LLM save: over HTTP when the backend answers, else straight into the file.
    if (endpoints.length) {
      setTask("llm-config", "running");
      try {
        const all: Array<[SavedEndpoint[], string]> = [
          [lists.endpoints, "endpoints"],
          [lists.compiler, "compiler_endpoints"],
          [lists.stt, "stt_endpoints"],
        ];
        const total = lists.endpoints.length + lists.compiler.length + lists.stt.length;
        if (result.answering) {
          for (const [list, type] of all)
            for (const endpoint of list) {
              const key = endpoint.api_key_env ? (envDraft[endpoint.api_key_env] ?? "") : "";
              const r = await postJson(deps, "/api/config/save-endpoint", {
                endpoint,
                api_key: key || null,
                endpoint_type: type,
              });
              if (r.status === "error" || r.status === "conflict") throw new Error(errorText(r.error ?? "保存失败"));
            }
          log("✓ LLM 配置已保存");
          setTask("llm-config", "done", `${total} 个端点`);
        } else {
          log("⚠ HTTP 服务未就绪，LLM 配置将由桌面程序直接写入工作区文件");
          await invoke("workspace_write_file", {
            workspaceId: ws,
            relativePath: ENDPOINTS_PATH,
            content: JSON.stringify(
              { endpoints: lists.endpoints, compiler_endpoints: lists.compiler, stt_endpoints: lists.stt, settings: {} },
              null,
              2,
            ),
          });
          log("✓ LLM 配置已保存");
          setTask("llm-config", "done", `${total} 个端点（已直接写入工作区文件）`);
        }
      } catch (e) {
        const msg = errorText(e);
        log(`⚠ LLM 配置保存失败: ${msg}`);
        setTask("llm-config", "error", cut(msg, 120));
        result.error = true;
      }
    }

    // Environment values: the IM keys, and the endpoint keys when the backend did not take them.
    setTask("env-save", "running");
    try {
      const entries: Record<string, string> = {};
      for (const k of IM_KEYS) if ((envDraft[k] ?? "") !== "") entries[k] = envDraft[k];
      if (!result.answering)
        for (const list of [lists.endpoints, lists.compiler, lists.stt])
          for (const e of list) {
            const k = e.api_key_env;
            if (k && (envDraft[k] ?? "") !== "") entries[k] = envDraft[k];
          }
      const n = Object.keys(entries).length;
      if (n) {
        if (result.answering) {
          await postJson(deps, "/api/config/env", { entries });
        } else if (ws) {
          await invoke("workspace_update_env", {
            workspaceId: ws,
            entries: Object.entries(entries).map(([key, value]) => ({ key, value })),
          });
        }
        log("✓ 环境变量已保存");
      }
      setTask("env-save", "done", `${n} 项`);
    } catch (e) {
      const msg = errorText(e);
      log(`⚠ 保存环境变量失败: ${msg}`);
      setTask("env-save", "error", msg);
      result.error = true;
    }

    log("✓ 全部配置完成!");
  } catch (e) {
    log(`配置过程出错: ${errorText(e)}`);
    result.error = true;
  }
  if (logPath) log(`安装日志已保存至: ${logPath}`);
  return result;
}

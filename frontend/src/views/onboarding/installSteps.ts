// The install's steps in their order, each reporting on its task row: the
// workspace, the backend environment, commands, log-on start, the service and
// its HTTP wait, and the two configuration saves.
import { IM_KEYS } from "../../service/envKeys";
import type { InstallDeps, InstallInput, InstallResult } from "./install";
import { chosenCommands, errorText, type InstallRecorder, type SavedEndpoint } from "./installLog";

export const HTTP_WAIT_ATTEMPTS = 20;
export const HTTP_WAIT_INTERVAL_MS = 2000;
export const ENDPOINTS_PATH = "data/llm_endpoints.json";
/** The Python the backend needs, named when no interpreter qualifies. */
export const PYTHON_NEEDED = "Python 3.11 或更高版本";

/** What the steps share: the program, the choices, the rows and the result so far. */
export interface StepContext {
  deps: InstallDeps;
  input: InstallInput;
  rec: InstallRecorder;
  result: InstallResult;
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

/** The workspace to configure: the current one, the first listed, or a new default one. */
export async function prepareWorkspace({ deps, input, rec, result }: StepContext): Promise<string | null> {
  rec.setTask("workspace", "running");
  rec.log("正在创建工作区...");
  let ws = input.currentWorkspaceId;
  if (!ws || !input.workspaceIds.length) {
    const list = await deps.invoke<Array<{ id: string }>>("list_workspaces");
    if (Array.isArray(list) && list.length) {
      ws = list[0].id;
      deps.setWorkspaces(list.map((w) => w.id), ws);
      rec.log("✓ 工作区已存在");
    } else {
      await deps.invoke("create_workspace", { name: input.defaultWorkspaceName, id: "default", setCurrent: true });
      await deps.invoke("set_current_workspace", { id: "default" });
      ws = "default";
      deps.setWorkspaces(["default"], ws);
      rec.log("✓ 工作区创建完成");
    }
  } else {
    rec.log("✓ 工作区已存在");
  }
  rec.setTask("workspace", "done");
  result.workspaceId = ws;
  return ws;
}

/**
 * The endpoints file with the wizard's lists put in: what the file already holds besides them (its
 * `settings`, the other lists, other keys) stays. Missing, empty or unparsable text starts from
 * `{settings: {}}`.
 */
export function endpointsFileWith(existing: string | null, lists: Record<string, SavedEndpoint[]>): string {
  let file: Record<string, unknown> = {};
  try {
    const v = existing && existing.trim() ? (JSON.parse(existing) as unknown) : null;
    if (v && typeof v === "object" && !Array.isArray(v)) file = v as Record<string, unknown>;
  } catch {
    file = {};
  }
  const settings = file.settings && typeof file.settings === "object" && !Array.isArray(file.settings) ? file.settings : {};
  const out: Record<string, unknown> = { ...file, ...lists };
  delete out.settings;
  out.settings = settings;
  return JSON.stringify(out, null, 2);
}

async function readEndpointsFile(deps: InstallDeps, ws: string | null): Promise<string | null> {
  try {
    const text = await deps.invoke<string>("workspace_read_file", { workspaceId: ws, relativePath: ENDPOINTS_PATH });
    return typeof text === "string" ? text : null;
  } catch {
    return null;
  }
}

/** First LLM save, straight into the workspace; the file's other contents stay. */
export async function writeEndpointsEarly({ deps, input, rec }: StepContext, ws: string | null): Promise<void> {
  const endpoints = input.lists.endpoints;
  if (!endpoints.length) return;
  rec.setTask("llm-config", "running");
  await deps.invoke("workspace_write_file", {
    workspaceId: ws,
    relativePath: ENDPOINTS_PATH,
    content: endpointsFileWith(await readEndpointsFile(deps, ws), { endpoints }),
  });
  rec.log("✓ LLM 配置已保存");
  rec.setTask("llm-config", "done", `${endpoints.length} 个端点`);
}

/** The backend environment: bundled, an existing venv, or a new venv with the package installed. */
export async function checkBackend({ deps, input, rec }: StepContext): Promise<void> {
  rec.setTask("backend-check", "running");
  try {
    const a = await deps.invoke<{ bundled?: boolean; venvReady?: boolean }>("check_backend_availability", { venvDir: input.venvDir });
    if (!a?.bundled && !a?.venvReady) {
      rec.log("未找到可用后端，尝试自动创建 venv 并安装 brivok...");
      rec.setDetail("backend-check", "创建 venv...");
      const pythonCommand = pickPython(await deps.invoke("detect_python"));
      await deps.invoke("create_venv", { pythonCommand, venvDir: input.venvDir });
      rec.setDetail("backend-check", "安装 brivok...");
      await deps.invoke("pip_install", { venvDir: input.venvDir, packageSpec: "brivok" });
      rec.log("✓ 已自动安装后端环境");
    } else {
      rec.log(a.bundled ? "✓ 使用内置后端" : "✓ 使用 venv 后端");
    }
    rec.setTask("backend-check", "done");
  } catch (e) {
    const msg = errorText(e);
    rec.log(`⚠ 后端环境检查失败: ${msg}`);
    rec.fail("backend-check", msg);
  }
}

/** Commands on the PATH and the start at log-on, when chosen. */
export async function commandsAndAutostart({ deps, input, rec }: StepContext): Promise<void> {
  const names = chosenCommands(input.cli);
  if (names.length) {
    rec.setTask("cli", "running");
    rec.log("注册 CLI 命令...");
    try {
      const answer = errorText(await deps.invoke<string>("register_cli", { commands: names, addToPath: input.cli.addToPath }));
      rec.log(`✓ ${answer}`);
      rec.setTask("cli", "done", undefined, answer);
    } catch (e) {
      const msg = errorText(e);
      rec.log(`⚠ CLI 命令注册失败: ${msg}`);
      rec.fail("cli", msg);
    }
  }
  if (input.cli.autostart) {
    rec.setTask("autostart", "running");
    try {
      await deps.invoke("autostart_set_enabled", { enabled: true });
      deps.autostartEnabled();
      rec.log("✓ 已开启开机自启");
      rec.setTask("autostart", "done");
    } catch (e) {
      const msg = errorText(e);
      rec.log(`⚠ 开启开机自启失败: ${msg}`);
      rec.fail("autostart", msg, cut(msg, 120));
    }
  }
}

/** Service start (unless it already answers) and the wait for its HTTP service. */
export async function startService({ deps, input, rec, result }: StepContext, ws: string | null): Promise<void> {
  rec.setTask("service-start", "running");
  if (await probe(deps)) {
    rec.log("✓ 后端已在运行（由 ob-welcome 提前启动）");
    deps.markRunning({ remote: true });
    result.answering = true;
    rec.setTask("service-start", "done", "已在运行");
    rec.setTask("http-wait", "done", "已就绪");
    return;
  }
  rec.log("正在启动后端服务...");
  try {
    await deps.invoke("brivok_service_start", { venvDir: input.venvDir, workspaceId: ws });
  } catch (e) {
    const msg = errorText(e);
    rec.log(`⚠ 服务启动失败: ${msg}（可稍后手动启动）`);
    rec.fail("service-start", msg, cut(msg, 200));
    rec.setTask("http-wait", "skipped", "服务启动失败");
    if (msg.length > 200) {
      rec.log("--- 详细错误信息 ---");
      rec.log(msg);
    }
    result.error = true;
    return;
  }
  rec.log("✓ 后端服务已启动");
  rec.setTask("service-start", "done");
  rec.setTask("http-wait", "running");
  rec.log("等待 HTTP 服务就绪...");
  for (let k = 1; k <= HTTP_WAIT_ATTEMPTS; k++) {
    await deps.sleep(HTTP_WAIT_INTERVAL_MS);
    const waited = `已等待 ${2 * k}s...`;
    rec.setDetail("http-wait", waited);
    if (k >= 2) rec.fileLine(`${rec.stamp()} [任务] ${deps.texts.httpWait}: ${waited}`);
    if (await probe(deps)) {
      rec.log("✓ HTTP 服务已就绪");
      deps.markRunning({ remote: false });
      result.answering = true;
      rec.setTask("http-wait", "done", `${2 * k}s`);
      break;
    }
    if (k % 5 === 0) rec.log(`仍在等待 HTTP 服务启动... (${2 * k}s)`);
  }
  if (!result.answering) {
    rec.log("⚠ HTTP 服务尚未就绪，可进入主页面后手动刷新");
    rec.setTask("http-wait", "error", "超时");
  }
}

/** Second LLM save: over HTTP when the backend answers, else straight into the file. */
export async function saveEndpoints({ deps, input, rec, result }: StepContext, ws: string | null): Promise<void> {
  const { lists, envDraft } = input;
  if (!lists.endpoints.length) return;
  rec.setTask("llm-config", "running");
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
      rec.log("✓ LLM 配置已保存");
      rec.setTask("llm-config", "done", `${total} 个端点`);
    } else {
      rec.log("⚠ HTTP 服务未就绪，LLM 配置将由桌面程序直接写入工作区文件");
      await deps.invoke("workspace_write_file", {
        workspaceId: ws,
        relativePath: ENDPOINTS_PATH,
        content: endpointsFileWith(await readEndpointsFile(deps, ws), {
          endpoints: lists.endpoints,
          compiler_endpoints: lists.compiler,
          stt_endpoints: lists.stt,
        }),
      });
      rec.log("✓ LLM 配置已保存");
      rec.setTask("llm-config", "done", `${total} 个端点（已直接写入工作区文件）`);
    }
  } catch (e) {
    const msg = errorText(e);
    rec.log(`⚠ LLM 配置保存失败: ${msg}`);
    rec.fail("llm-config", msg, cut(msg, 120));
    result.error = true;
  }
}

/** Environment values: the IM keys, and the endpoint keys when the backend did not take them. */
export async function saveEnv({ deps, input, rec, result }: StepContext, ws: string | null): Promise<void> {
  const { lists, envDraft } = input;
  rec.setTask("env-save", "running");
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
        await deps.invoke("workspace_update_env", {
          workspaceId: ws,
          entries: Object.entries(entries).map(([key, value]) => ({ key, value })),
        });
      }
      rec.log("✓ 环境变量已保存");
    }
    rec.setTask("env-save", "done", `${n} 项`);
  } catch (e) {
    const msg = errorText(e);
    rec.log(`⚠ 保存环境变量失败: ${msg}`);
    rec.fail("env-save", msg);
    result.error = true;
  }
}

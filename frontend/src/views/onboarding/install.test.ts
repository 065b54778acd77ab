import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  PYTHON_NEEDED,
  ZH_TASK_TEXTS,
  runOnboardingInstall,
  type InstallInput,
  type InstallResult,
  type InstallTask,
} from "./install";

const BASE = "http://127.0.0.1:18901";
const SECRET = "sk-very-secret-value";
const TG_TOKEN = "123456:telegram-secret";

const EP = { name: "openai-gpt", provider: "openai", base_url: "https://api.example/v1", model: "gpt", api_key_env: "OPENAI_API_KEY" };
const COMPILER = { name: "compiler-openai-mini", base_url: "https://api.example/v1", model: "mini", api_key_env: "OPENAI_API_KEY" };

interface Situation {
  /** check_backend_availability's answer. */
  availability?: { bundled: boolean; venvReady: boolean };
  /** Health answers in order (true = OK); the last one repeats. */
  health?: boolean[];
  candidates?: unknown[];
  fail?: Partial<Record<string, string>>;
  /** The save-endpoint answer's status. */
  saveStatus?: string;
  input?: Partial<InstallInput>;
  /** What workspace_read_file answers for data/llm_endpoints.json (it fails when absent). */
  endpointsFile?: string;
}

function baseInput(): InstallInput {
  return {
    lists: { endpoints: [EP], compiler: [COMPILER], stt: [] },
    envDraft: { OPENAI_API_KEY: SECRET, TELEGRAM_BOT_TOKEN: TG_TOKEN, TELEGRAM_ENABLED: "true", FEISHU_APP_ID: "" },
    cli: { brivok: true, bv: true, addToPath: true, autostart: true },
    venvDir: "/data/root/venv",
    workspaceIds: ["default"],
    currentWorkspaceId: "default",
    defaultWorkspaceName: "默认工作区",
  };
}

/** Runs the install against command and request tables under fake timers. */
async function install(s: Situation) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const posts: Array<[string, unknown]> = [];
  const file: string[] = [];
  const page: string[] = [];
  let tasks: InstallTask[] = [];
  const marks: string[] = [];
  let hi = 0;
  const health = s.health ?? [false];
  const invoke = async <T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([name, args]);
    if (name === "append_onboarding_log") file.push(args.line as string);
    if (name === "append_onboarding_log_lines") file.push(...(args.lines as string[]));
    const f = s.fail?.[name];
    if (f !== undefined) throw f;
    switch (name) {
      case "start_onboarding_log":
        return `/root/logs/onboarding-${args.dateLabel}.log` as T;
      case "check_backend_availability":
        return (s.availability ?? { bundled: false, venvReady: true }) as T;
      case "detect_python":
        return (s.candidates ?? [{ command: ["/rt/python"], versionText: "Python 3.12.1", isUsable: true }]) as T;
      case "register_cli":
        return "已注册 brivok, bv" as T;
      case "list_workspaces":
        return [] as T;
      case "workspace_read_file":
        if (s.endpointsFile === undefined) throw "read failed: No such file or directory";
        return s.endpointsFile as T;
      default:
        return null as T;
    }
  };
  const input = { ...baseInput(), ...s.input };
  let result: InstallResult | undefined;
  const done = runOnboardingInstall(
    {
      isDesktop: true,
      invoke,
      request: async (url, _ms, init) => {
        const path = url.replace(BASE, "");
        if (path === "/api/health") {
          const ok = health[Math.min(hi++, health.length - 1)];
          if (!ok) throw new TypeError("Failed to fetch");
          return new Response('{"status":"ok"}');
        }
        posts.push([path, JSON.parse(String(init?.body))]);
        if (path === "/api/config/save-endpoint" && s.saveStatus)
          return new Response(JSON.stringify({ status: s.saveStatus, error: "配置已被其他会话修改" }));
        return new Response('{"status":"ok"}');
      },
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      now: () => new Date(),
      localBase: BASE,
      httpApiBase: () => BASE,
      texts: ZH_TASK_TEXTS,
      onTasks: (t) => (tasks = t),
      onLog: (text) => page.push(text),
      setWorkspaces: (ids, cur) => marks.push(`ws ${ids.join(",")} ${cur}`),
      markRunning: (o) => marks.push(`running remote=${o.remote}`),
      autostartEnabled: () => marks.push("autostart"),
      warn: () => {},
    },
    input,
  ).then((r) => (result = r));
  await vi.runAllTimersAsync();
  await done;
  const status = Object.fromEntries(tasks.map((t) => [t.id, t.status]));
  const detail = Object.fromEntries(tasks.map((t) => [t.id, t.detail]));
  const named = (n: string) => calls.filter((c) => c[0] === n).map((c) => c[1]);
  return { result: result!, calls, named, posts, file, page, tasks, status, detail, marks };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-12T12:30:05Z"));
});
afterEach(() => vi.useRealTimers());

describe("runOnboardingInstall situations", () => {
  const STT = { name: "stt-whisper", base_url: "https://stt.example/v1", model: "whisper-1", api_key_env: "STT_KEY" };
  const HELD = {
    endpoints: [{ name: "old", base_url: "https://old.example", model: "m", api_key_env: "OLD_KEY" }],
    compiler_endpoints: [COMPILER],
    stt_endpoints: [STT],
    settings: { retry_count: 3, fallback_on_error: true },
    extra: "kept",
  };
  it.each([
    ["a file with settings and the other lists", JSON.stringify(HELD), { ...HELD, endpoints: [EP] }],
    ["no file", undefined, { endpoints: [EP], settings: {} }],
    ["a broken file", "{not json", { endpoints: [EP], settings: {} }],
  ])("first LLM save over %s keeps what the file holds besides the endpoints", async (_n, endpointsFile, expected) => {
    const r = await install({ health: [true], endpointsFile });
    const writes = r.named("workspace_write_file");
    expect(writes).toHaveLength(1);
    expect(writes[0].relativePath).toBe("data/llm_endpoints.json");
    expect(JSON.parse(writes[0].content as string)).toEqual(expected);
    expect(writes[0].content).toContain('\n  "endpoints"');
  });

  it("the direct second save keeps the file's settings", async () => {
    const r = await install({ health: [false], endpointsFile: JSON.stringify(HELD) });
    const writes = r.named("workspace_write_file");
    expect(writes).toHaveLength(2);
    expect(JSON.parse(writes[1].content as string)).toEqual({
      ...HELD, endpoints: [EP], compiler_endpoints: [COMPILER], stt_endpoints: [],
    });
  });

  it("backend already running (early start): configuration over HTTP", async () => {
    const r = await install({ health: [true] });
    expect(r.page).toContain("✓ 后端已在运行（由 ob-welcome 提前启动）");
    expect(r.named("brivok_service_start")).toEqual([]);
    expect(r.status).toMatchObject({ "service-start": "done", "http-wait": "done", "llm-config": "done", "env-save": "done" });
    expect(r.detail).toMatchObject({ "service-start": "已在运行", "http-wait": "已就绪", "llm-config": "2 个端点", "env-save": "2 项" });
    expect(r.marks).toContain("running remote=true");
    expect(r.posts).toEqual([
      ["/api/config/save-endpoint", { endpoint: EP, api_key: SECRET, endpoint_type: "endpoints" }],
      ["/api/config/save-endpoint", { endpoint: COMPILER, api_key: SECRET, endpoint_type: "compiler_endpoints" }],
      // The endpoint keys went with save-endpoint; only the IM values are left.
      ["/api/config/env", { entries: { TELEGRAM_ENABLED: "true", TELEGRAM_BOT_TOKEN: TG_TOKEN } }],
    ]);
    expect(r.named("workspace_update_env")).toEqual([]);
    expect(r.result).toMatchObject({ error: false, answering: true });
  });

  it("backend installed but never answering: four waiting lines, time-out, files written", async () => {
    const r = await install({ health: [false] });
    expect(r.named("brivok_service_start")).toEqual([{ venvDir: "/data/root/venv", workspaceId: "default" }]);
    expect(r.page.filter((l) => l.startsWith("仍在等待"))).toEqual([
      "仍在等待 HTTP 服务启动... (10s)",
      "仍在等待 HTTP 服务启动... (20s)",
      "仍在等待 HTTP 服务启动... (30s)",
      "仍在等待 HTTP 服务启动... (40s)",
    ]);
    expect(r.page).toContain("⚠ HTTP 服务尚未就绪，可进入主页面后手动刷新");
    expect(r.status["http-wait"]).toBe("error");
    expect(r.detail["http-wait"]).toBe("超时");
    // The waiting file lines start at 4 s.
    const waits = r.file.filter((l) => l.includes("[任务] 等待 HTTP 服务就绪: 已等待"));
    expect(waits).toHaveLength(19);
    expect(waits[0]).toMatch(/已等待 4s\.\.\.$/);
    expect(r.posts).toEqual([]);
    const writes = r.named("workspace_write_file");
    expect(writes).toHaveLength(2);
    expect(JSON.parse(writes[0].content as string)).toEqual({ endpoints: [EP], settings: {} });
    expect(JSON.parse(writes[1].content as string)).toEqual({
      endpoints: [EP], compiler_endpoints: [COMPILER], stt_endpoints: [], settings: {},
    });
    expect(writes[1].content).toContain('\n  "endpoints"');
    expect(r.page.some((l) => l.startsWith("⚠ HTTP 服务未就绪"))).toBe(true);
    expect(r.named("workspace_update_env")).toEqual([{
      workspaceId: "default",
      entries: [
        { key: "TELEGRAM_ENABLED", value: "true" },
        { key: "TELEGRAM_BOT_TOKEN", value: TG_TOKEN },
        { key: "OPENAI_API_KEY", value: SECRET },
      ],
    }]);
    expect(r.detail["env-save"]).toBe("3 项");
    expect(r.status["llm-config"]).toBe("done");
    // A time-out shows on its row but is not an install error.
    expect(r.result.error).toBe(false);
  });

  it("backend answering after a few waits: done with the waited time", async () => {
    const r = await install({ health: [false, false, false, true] });
    expect(r.status["http-wait"]).toBe("done");
    expect(r.detail["http-wait"]).toBe("6s");
    expect(r.marks).toContain("running remote=false");
    expect(r.posts.map((p) => p[0])).toContain("/api/config/save-endpoint");
  });

  it("no backend: venv created with the first usable interpreter and the package installed", async () => {
    const r = await install({
      availability: { bundled: false, venvReady: false },
      health: [false, true],
      candidates: [
        { command: ["/root/venv/bin/python"], versionText: "Python 3.10.4", isUsable: false },
        { command: ["/rt/python"], versionText: "Python 3.12.1", isUsable: true },
      ],
    });
    expect(r.named("create_venv")).toEqual([{ pythonCommand: ["/rt/python"], venvDir: "/data/root/venv" }]);
    expect(r.named("pip_install")).toEqual([{ venvDir: "/data/root/venv", packageSpec: "brivok" }]);
    expect(r.page).toContain("✓ 已自动安装后端环境");
    expect(r.status["backend-check"]).toBe("done");
  });

  it("no usable interpreter: the check fails naming the Python needed, the install goes on", async () => {
    const r = await install({
      availability: { bundled: false, venvReady: false },
      candidates: [{ command: [], versionText: "未检测到可用的项目内置 Python", isUsable: false }],
      health: [false, true],
    });
    expect(r.named("create_venv")).toEqual([]);
    expect(r.status["backend-check"]).toBe("error");
    expect(r.detail["backend-check"]).toContain(PYTHON_NEEDED);
    expect(r.named("brivok_service_start")).toHaveLength(1);
    expect(r.result.error).toBe(false);
  });

  it("bundled backend and venv backend are reported as such", async () => {
    for (const [availability, line] of [
      [{ bundled: true, venvReady: true }, "✓ 使用内置后端"],
      [{ bundled: false, venvReady: true }, "✓ 使用 venv 后端"],
    ] as const) {
      const r = await install({ availability, health: [true] });
      expect(r.page).toContain(line);
      expect(r.named("create_venv")).toEqual([]);
    }
  });

  it("command names unchecked: no cli task and no registration", async () => {
    const r = await install({ health: [true], input: { cli: { brivok: false, bv: false, addToPath: true, autostart: false } } });
    expect(r.tasks.map((t) => t.id)).toEqual(["workspace", "backend-check", "service-start", "http-wait", "llm-config", "env-save"]);
    expect(r.named("register_cli")).toEqual([]);
    expect(r.named("autostart_set_enabled")).toEqual([]);
  });

  it("one command name: label and arguments name only it", async () => {
    const r = await install({ health: [true], input: { cli: { brivok: false, bv: true, addToPath: false, autostart: true } } });
    expect(r.tasks.find((t) => t.id === "cli")?.label).toBe("注册 CLI 命令 (bv)");
    expect(r.named("register_cli")).toEqual([{ commands: ["bv"], addToPath: false }]);
    expect(r.marks).toContain("autostart");
  });

  it("no endpoints: llm-config skipped from the start and never run", async () => {
    const seen: string[] = [];
    const r = await install({ health: [true], input: { lists: { endpoints: [], compiler: [], stt: [] } } });
    seen.push(...r.file.filter((l) => l.includes("保存 LLM 配置")));
    expect(r.status["llm-config"]).toBe("skipped");
    expect(seen).toEqual([]);
    expect(r.named("workspace_write_file")).toEqual([]);
    expect(r.posts.map((p) => p[0])).toEqual(["/api/config/env"]);
  });

  it("a failing register_cli: row in error, install goes on, error flag unset", async () => {
    const r = await install({ health: [true], fail: { register_cli: "写入 PATH 失败: permission denied" } });
    expect(r.status.cli).toBe("error");
    expect(r.detail.cli).toBe("写入 PATH 失败: permission denied");
    expect(r.page).toContain("⚠ CLI 命令注册失败: 写入 PATH 失败: permission denied");
    expect(r.status["service-start"]).toBe("done");
    expect(r.page).toContain("✓ 全部配置完成!");
    expect(r.result.error).toBe(false);
  });

  it("a failing log-on entry shows on its row only", async () => {
    const r = await install({ health: [true], fail: { autostart_set_enabled: "x".repeat(300) } });
    expect(r.status.autostart).toBe("error");
    // The row keeps the whole line; the file line its first 120 characters.
    expect(r.detail.autostart).toBe("x".repeat(300));
    expect(r.file.some((l) => l.endsWith(`[任务] 开启开机自启: error - ${"x".repeat(120)}`))).toBe(true);
    expect(r.marks).not.toContain("autostart");
    expect(r.result.error).toBe(false);
  });

  it("a failing service start: long error after the marker line, wait skipped, error flag set", async () => {
    const long = "后端可执行文件不存在: /x\n" + "detail ".repeat(60);
    const r = await install({ health: [false], fail: { brivok_service_start: long } });
    expect(r.page).toContain(`⚠ 服务启动失败: ${long}（可稍后手动启动）`);
    const i = r.page.indexOf("--- 详细错误信息 ---");
    expect(i).toBeGreaterThan(0);
    expect(r.page[i + 1]).toBe(long);
    expect(r.status).toMatchObject({ "service-start": "error", "http-wait": "skipped" });
    expect(r.detail["service-start"]).toBe("后端可执行文件不存在: /x");
    expect(r.file.some((l) => l.endsWith(`[任务] 启动后端服务: error - ${long.slice(0, 200)}`))).toBe(true);
    expect(r.file.some((l) => l.endsWith("[任务] 等待 HTTP 服务就绪: skipped - 服务启动失败"))).toBe(true);
    expect(r.result.error).toBe(true);
    // The configuration still reaches the workspace files.
    expect(r.named("workspace_update_env")).toHaveLength(1);
  });

  it("a short start error has no detail block", async () => {
    const r = await install({ health: [false], fail: { brivok_service_start: "port busy" } });
    expect(r.page).not.toContain("--- 详细错误信息 ---");
  });

  it("no workspace: one is created and selected; a failure there ends the install early", async () => {
    const made = await install({ health: [true], input: { workspaceIds: [], currentWorkspaceId: null } });
    expect(made.named("create_workspace")).toEqual([{ name: "默认工作区", id: "default", setCurrent: true }]);
    expect(made.named("set_current_workspace")).toEqual([{ id: "default" }]);
    expect(made.page).toContain("✓ 工作区创建完成");
    expect(made.marks).toContain("ws default default");

    const failed = await install({ health: [true], input: { workspaceIds: [], currentWorkspaceId: null }, fail: { create_workspace: "disk full" } });
    expect(failed.page).toContain("配置过程出错: disk full");
    expect(failed.named("check_backend_availability")).toEqual([]);
    expect(failed.result.error).toBe(true);
    expect(failed.page.at(-1)).toBe("安装日志已保存至: /root/logs/onboarding-2026-12-12_12-30-05.log");
  });

  it.each([
    ["workspace preparation", { create_workspace: "disk full" }, "workspace", "准备工作区"],
    ["the first LLM save", { workspace_write_file: "write data/llm_endpoints.json failed: No space left on device" }, "llm-config", "保存 LLM 配置"],
  ])("an install that ends early in %s marks that step failed with its error", async (_n, fail, id, label) => {
    const r = await install({ health: [true], input: { workspaceIds: [], currentWorkspaceId: null }, fail });
    const msg = Object.values(fail)[0];
    expect(r.result.error).toBe(true);
    expect(r.page).toContain(`配置过程出错: ${msg}`);
    expect(r.status[id]).toBe("error");
    expect(r.detail[id]).toBe(msg);
    expect(r.tasks.filter((t) => t.status === "running")).toEqual([]);
    expect(r.file.some((l) => l.endsWith(`[任务] ${label}: error - ${msg}`))).toBe(true);
    expect(r.named("check_backend_availability")).toEqual([]);
  });

  it("a failed package install: the row shows pip's error line, the log file the whole error", async () => {
    const pipFailure = readFileSync(resolve(__dirname, "testdata", "pip-index-refused.txt"), "utf-8");
    const r = await install({ availability: { bundled: false, venvReady: false }, health: [false], fail: { pip_install: pipFailure } });
    expect(r.status["backend-check"]).toBe("error");
    expect(r.detail["backend-check"]).toBe("ERROR: No matching distribution found for brivok（连接失败：[Errno 111] Connection refused）");
    expect(r.file.some((l) => l.endsWith(`[任务] 检查后端环境: error - ${pipFailure}`))).toBe(true);
    expect(r.page).toContain(`⚠ 后端环境检查失败: ${pipFailure}`);
  });

  it("a refused save over HTTP: row in error, error flag set, environment still saved", async () => {
    const r = await install({ health: [true], saveStatus: "conflict" });
    expect(r.status["llm-config"]).toBe("error");
    expect(r.page).toContain("⚠ LLM 配置保存失败: 配置已被其他会话修改");
    expect(r.status["env-save"]).toBe("done");
    expect(r.result.error).toBe(true);
  });

  it("the log file: header first, no secret value anywhere, task lines stamped", async () => {
    const r = await install({ health: [false] });
    expect(r.named("start_onboarding_log")).toEqual([{ dateLabel: "2026-12-12_12-30-05" }]);
    expect(r.file.slice(0, 3)).toEqual(["", "=== LLM 配置 ===", "  - openai-gpt: base_url=https://api.example/v1, model=gpt, api_key_env=OPENAI_API_KEY"]);
    expect(r.file).toContain("  - TELEGRAM_BOT_TOKEN: (已设置)");
    expect(r.file).toContain("  - FEISHU_APP_ID: (未设置)");
    const all = [...r.file, ...r.page].join("\n");
    expect(all).not.toContain(SECRET);
    expect(all).not.toContain(TG_TOKEN);
    expect(r.file.find((l) => l.includes("[任务] 准备工作区: done"))).toMatch(/^\[\d\d:\d\d:\d\d\] \[任务\] 准备工作区: done$/);
  });

  it("without a log file the page log still runs", async () => {
    const r = await install({ health: [true], fail: { start_onboarding_log: "read-only" } });
    expect(r.result.logPath).toBeNull();
    expect(r.named("append_onboarding_log")).toEqual([]);
    expect(r.page.at(-1)).toBe("✓ 全部配置完成!");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  dotStates,
  envCardKind,
  phraseAccepted,
  previousPage,
  rootPanelState,
  startConfig,
  type WelcomeDeps,
} from "./welcome";

describe("agreement phrase", () => {
  it.each([
    ["我已知晓", "zh", true],
    ["  我已知晓 \n", "zh", true],
    ["我已知道", "zh", false],
    ["我已知", "zh", false],
    ["", "zh", false],
    ["I ACKNOWLEDGE", "en", true],
    [" I ACKNOWLEDGE ", "en", true],
    ["i acknowledge", "en", false],
    ["我已知晓", "en", false],
  ] as const)("%j in %s → %s", (typed, lang, ok) => {
    expect(phraseAccepted(typed, lang)).toBe(ok);
  });
});

describe("pages", () => {
  it("progress dots and the way back", () => {
    expect(dotStates("ob-welcome")).toEqual(["current", "todo", "todo", "todo", "todo"]);
    expect(dotStates("ob-im")).toEqual(["done", "done", "done", "current", "todo"]);
    expect(dotStates("ob-progress")).toEqual(["done", "done", "done", "done", "current"]);
    expect(dotStates("ob-done")).toEqual(dotStates("ob-progress"));
    expect(previousPage("ob-welcome")).toBeNull();
    expect(previousPage("ob-agreement")).toBe("ob-welcome");
    expect(previousPage("ob-cli")).toBe("ob-im");
    expect(previousPage("ob-progress")).toBeNull();
  });

  it("environment card kind", () => {
    expect(envCardKind(null)).toBeNull();
    expect(envCardKind({ conflicts: [] })).toBeNull();
    expect(envCardKind({ conflicts: ["已清理残留的 venv 目录"] })).toBe("ok");
    expect(envCardKind({ conflicts: ["已清理残留的 venv 目录", "检测到 2 个后端进程仍在运行"] })).toBe("warn");
    expect(envCardKind({ conflicts: ["删除 run/brivok-default.lock 失败"] })).toBe("warn");
  });

  it("custom root panel buttons", () => {
    expect(rootPanelState("  ", false, false)).toEqual({ applyEnabled: false, defaultLink: false });
    expect(rootPanelState("/mnt/d/brivok", false, false)).toEqual({ applyEnabled: true, defaultLink: false });
    expect(rootPanelState("/mnt/d/brivok", true, false)).toEqual({ applyEnabled: false, defaultLink: true });
    expect(rootPanelState("/mnt/d/brivok", false, true).applyEnabled).toBe(false);
  });
});

describe("开始配置", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function deps(o: { workspaces: Array<{ id: string; isCurrent?: boolean }>; available: boolean; upAfter: number; fail?: string }) {
    const calls: string[] = [];
    let probes = 0;
    const d: WelcomeDeps = {
      isDesktop: true,
      invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
        calls.push(`${name} ${JSON.stringify(args)}`);
        if (name === o.fail) throw new Error("boom");
        if (name === "list_workspaces") return o.workspaces as T;
        if (name === "check_backend_availability") return { bundled: false, venvReady: o.available } as T;
        return null as T;
      },
      request: async () => {
        probes++;
        if (probes < o.upAfter) throw new TypeError("Failed to fetch");
        return new Response("{}");
      },
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      localBase: "http://127.0.0.1:18901",
      warn: (m) => calls.push(`warn ${m}`),
    };
    return { d, calls, probes: () => probes };
  }

  it.each([
    { name: "empty list creates default", workspaces: [], ids: ["default"], cur: "default" },
    { name: "current kept", workspaces: [{ id: "a" }, { id: "b", isCurrent: true }], ids: ["a", "b"], cur: "b" },
    { name: "first when none current", workspaces: [{ id: "a" }, { id: "b" }], ids: ["a", "b"], cur: "a" },
  ])("workspace: $name", async ({ workspaces, ids, cur }) => {
    const { d, calls } = deps({ workspaces, available: false, upAfter: 1 });
    const seen: string[] = [];
    const { background } = await startConfig(d, { current: null, defaultName: "默认工作区", venvDir: "/r/venv" }, {
      setWorkspaces: (i, c) => seen.push(`${i.join(",")}|${c}`),
      onEarlyUp: () => seen.push("up"),
      goAgreement: () => seen.push("agreement"),
    });
    await background;
    expect(seen).toEqual([`${ids.join(",")}|${cur}`, "agreement"]);
    expect(calls.some((c) => c.startsWith("create_workspace"))).toBe(workspaces.length === 0);
    expect(calls.some((c) => c.startsWith("brivok_service_start"))).toBe(false);
  });

  it("early start runs in the background and reports the backend up", async () => {
    const { d, calls } = deps({ workspaces: [{ id: "default" }], available: true, upAfter: 3 });
    const seen: string[] = [];
    const { background } = await startConfig(d, { current: "default", defaultName: "x", venvDir: "/r/venv" }, {
      setWorkspaces: () => {},
      onEarlyUp: () => seen.push("up"),
      goAgreement: () => seen.push("agreement"),
    });
    // The agreement opens before any wait.
    expect(seen).toEqual(["agreement"]);
    await vi.runAllTimersAsync();
    await background;
    expect(seen).toEqual(["agreement", "up"]);
    expect(calls).toContain('brivok_service_start {"venvDir":"/r/venv","workspaceId":"default"}');
  });

  it("early start gives up after 15 probes; a failing workspace step still opens the agreement", async () => {
    const a = deps({ workspaces: [{ id: "default" }], available: true, upAfter: 99 });
    const seen: string[] = [];
    const hooks = { setWorkspaces: () => {}, onEarlyUp: () => seen.push("up"), goAgreement: () => seen.push("agreement") };
    const r = await startConfig(a.d, { current: "default", defaultName: "x", venvDir: "/r/venv" }, hooks);
    await vi.runAllTimersAsync();
    await r.background;
    expect(a.probes()).toBe(15);
    expect(seen).toEqual(["agreement"]);

    const b = deps({ workspaces: [], available: true, upAfter: 1, fail: "create_workspace" });
    await startConfig(b.d, { current: null, defaultName: "x", venvDir: "/r/venv" }, hooks);
    expect(b.calls).toContain("warn ob: create default workspace failed");
    expect(b.calls.some((c) => c.startsWith("check_backend_availability"))).toBe(false);
  });

  it("a failing backend start is logged, not thrown", async () => {
    const { d, calls } = deps({ workspaces: [{ id: "default" }], available: true, upAfter: 1, fail: "brivok_service_start" });
    const r = await startConfig(d, { current: "default", defaultName: "x", venvDir: "/r/venv" }, {
      setWorkspaces: () => {}, onEarlyUp: () => {}, goAgreement: () => {},
    });
    await r.background;
    expect(calls).toContain("warn ob: early backend start failed, will retry in ob-progress");
  });
});

describe("log panel colours", async () => {
  const { logLineKind } = await import("./ObProgress");
  it.each([
    ["[12:00:00] ⚠ 后端环境检查失败: x", "warn"],
    ["[12:00:00] 服务启动失败", "warn"],
    ["[12:00:00] ✓ 工作区已存在", "ok"],
    ["[12:00:00] --- 详细错误信息 ---", "muted"],
    ["[12:00:00] 正在启动后端服务...", "plain"],
  ] as const)("%s → %s", (line, kind) => expect(logLineKind(line)).toBe(kind));
});

/// <reference types="node" />
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, it } from "vitest";
import { buildImHealth, endpointRowsFromFile, parseEnv, versionMismatch } from "./index";
import { deadBase } from "../testServer";
import { changeConnection } from "../backend/connection";
import { harness, running, server, stopped } from "./testHarness";

describe("refreshStatus", () => {
  it("a healthy service fills endpoints, keys, skills, status and IM health", async () => {
    const s = await server({
      "GET /api/health": () => ({ json: { status: "ok", version: "1.3.0" } }),
      "GET /api/config/env": () => ({ json: { env: { OPENAI_KEY: "sk-x", EMPTY_KEY: "  " } } }),
      "GET /api/config/endpoints": () => ({
        json: {
          endpoints: [
            { name: "a", provider: "p", api_type: "openai", base_url: "u", model: "m", api_key_env: "OPENAI_KEY", enabled: false },
            { name: "b", api_key_env: "EMPTY_KEY" },
            { name: "c", api_key_env: "MISSING" },
            { provider: "nameless" },
          ],
        },
      }),
      "GET /api/config/endpoint-status": () => ({ json: { endpoints: [{ name: "c", key_present: true }] } }),
      "GET /api/skills": () => ({ json: { skills: [{ system: true }, { system: false }, {}] } }),
      "GET /api/im/channels": () => ({ json: { channels: [{ channel: "feishu", status: "online" }] } }),
    });
    const { ctl } = harness({ base: s.base, answers: { brivok_service_status: running, autostart_is_enabled: true, get_auto_update: new Error("x") } });
    await ctl.refreshStatus("local", s.base, true);
    const st = ctl.store.get();
    expect(st.endpointSummary.map((r) => [r.name, r.keyPresent, r.enabled])).toEqual([
      ["a", true, false],
      ["b", false, true],
      ["c", true, true],
    ]);
    expect(st.skillSummary).toEqual({ count: 3, systemCount: 1, externalCount: 2 });
    expect(st.serviceStatus).toEqual({ running: true, pid: 4242, pidFile: "/r/run/brivok-default.pid" });
    expect(st.backendVersion).toBe("1.3.0");
    expect(st.imHealth.feishu?.status).toBe("online");
    expect(st.autostartEnabled).toBe(true);
    expect(st.autoUpdateEnabled).toBeNull();
    expect(s.hits).not.toContain("GET /api/models");
  });

  it("without endpoint rows the model list gives rows and health, known health wins", async () => {
    const s = await server({
      "GET /api/health": () => ({ json: {} }),
      "GET /api/config/endpoints": () => ({ json: { endpoints: [] } }),
      "GET /api/models": () => ({
        json: { models: [{ endpoint: "x", has_api_key: true, status: "unhealthy" }, { name: "y", enabled: false }] },
      }),
      "GET /api/skills": () => ({ status: 500 }),
    });
    const { ctl } = harness({
      base: s.base,
      answers: { brivok_service_status: running, brivok_list_skills: JSON.stringify({ skills: [{ system: true }] }) },
    });
    ctl.store.set({ endpointHealth: { y: { status: "healthy", latencyMs: 5, error: null, errorCategory: null, consecutiveFailures: 0, cooldownRemaining: 0, isExtendedCooldown: false, lastCheckedAt: null } } });
    await ctl.refreshStatus("local", s.base, true);
    const st = ctl.store.get();
    expect(st.endpointSummary.map((r) => [r.name, r.keyPresent, r.enabled])).toEqual([
      ["x", true, true],
      ["y", false, false],
    ]);
    expect(st.endpointHealth.x).toMatchObject({ status: "unhealthy", error: "endpoint unhealthy" });
    expect(st.endpointHealth.y?.status).toBe("healthy");
    expect(st.skillSummary).toEqual({ count: 1, systemCount: 1, externalCount: 0 });
  });

  it("a stopped service reads the workspace files, the program's status and the process list", async () => {
    const files: Record<string, string> = {
      ".env": "# header\nOPENAI_KEY=\"sk-1\"\nOTHER=\n",
      "data/llm_endpoints.json": JSON.stringify({ endpoints: [{ name: "main", api_key_env: "OPENAI_KEY" }, { name: "spare", api_key_env: "OTHER" }] }),
    };
    const { ctl, log } = harness({
      base: await deadBase(),
      answers: {
        workspace_read_file: (a: Record<string, unknown>) => files[a.relativePath as string],
        brivok_list_skills: new Error("python missing"),
        brivok_service_status: stopped,
        brivok_list_processes: [
          { pid: 1, cmd: "a" },
          { pid: 2, cmd: "b" },
        ],
      },
    });
    // What the running service said before the stop.
    ctl.store.set({
      serviceStatus: running,
      imHealth: buildImHealth([{ channel: "feishu", status: "online" }]),
      skillSummary: { count: 9, systemCount: 4, externalCount: 5 },
    });
    await ctl.refreshStatus(undefined, undefined, true);
    const st = ctl.store.get();
    expect(st.serviceStatus).toEqual(stopped);
    expect(st.imHealth).toEqual({});
    expect(st.skillSummary).toBeNull();
    expect(st.endpointSummary.map((r) => [r.name, r.keyPresent])).toEqual([
      ["main", true],
      ["spare", false],
    ]);
    expect(st.detectedProcesses).toHaveLength(2);
    // The one `.env` reader keeps a value as written (the program writes values unquoted).
    expect(st.envDraft.OPENAI_KEY).toBe('"sk-1"');
    expect(log).toContain("brivok_list_processes");
  });

  it("an unreadable endpoint file ends the refresh before the process list", async () => {
    const { ctl, log } = harness({
      base: await deadBase(),
      answers: { workspace_read_file: (a: Record<string, unknown>) => (a.relativePath === ".env" ? "" : "{not json"), brivok_list_processes: [] },
    });
    await ctl.refreshStatus(undefined, undefined, true);
    expect(ctl.store.get().refreshError).toBeTruthy();
    expect(log).not.toContain("brivok_list_processes");
  });

  it("without platform information, force, a running service or remote mode nothing happens", async () => {
    const { ctl, log } = harness({ base: await deadBase(), ws: { platformLoaded: false } });
    await ctl.refreshStatus();
    expect(log).toEqual([]);
  });
});

describe("heartbeat against a real server", () => {
  it("marks the service running with its version, and down with a dead process after five failures", async () => {
    const s = await server({ "GET /api/health": () => ({ json: { status: "ok", version: "2.0.0" } }) });
    const { ctl, log } = harness({ base: s.base, answers: { set_tray_backend_status: null, brivok_check_pid_alive: false } });
    await ctl.heartbeatTick();
    expect(ctl.store.get()).toMatchObject({ heartbeatState: "alive", backendVersion: "2.0.0", serviceStatus: { running: true, pid: null, pidFile: "" } });
    await s.close();
    for (let i = 0; i < 5; i++) await ctl.heartbeatTick();
    expect(ctl.store.get()).toMatchObject({ heartbeatState: "dead", backendVersion: null, serviceStatus: { running: false } });
    expect(log).toEqual([
      'set_tray_backend_status {"status":"alive"}',
      'brivok_check_pid_alive {"workspaceId":"default"}',
      'set_tray_backend_status {"status":"dead"}',
    ]);
  });

  it.each([
    ["up", true],
    ["down", false],
  ])("repeated ticks that find the service %s leave the store untouched (no re-render)", async (_name, up) => {
    const s = await server({ "GET /api/health": () => ({ json: { status: "ok", version: "2.0.0" } }) });
    if (!up) await s.close();
    const { ctl } = harness({ base: s.base, answers: { set_tray_backend_status: null, brivok_check_pid_alive: false } });
    for (let i = 0; i < 6; i++) await ctl.heartbeatTick();
    expect(ctl.store.get().serviceStatus?.running).toBe(up);
    let changes = 0;
    ctl.store.subscribe(() => changes++);
    const before = ctl.store.get();
    for (let i = 0; i < 3; i++) await ctl.heartbeatTick();
    expect(changes).toBe(0);
    expect(ctl.store.get()).toBe(before);
  });

  // The heartbeat's time-out, driven by hand: each timer is kept with whether it was cleared.
  function handTimers() {
    const set: { ms: number; fire: () => void; cleared: boolean }[] = [];
    return {
      set,
      timers: {
        setTimeout: (fire: () => void, ms: number) => set.push({ ms, fire, cleared: false }) - 1,
        clearTimeout: (id: never) => void (set[id as number].cleared = true),
      },
    };
  }

  it.each([
    ["an answer with a body", 200, "alive"],
    ["a failure status", 500, "dead"],
    ["nothing listening", 0, "dead"],
  ])("after %s the tick leaves no time-out behind", async (_name, status, state) => {
    const s = await server({ "GET /api/health": () => ({ status, json: { version: "2.0.0" } }) });
    if (!status) await s.close();
    const { set, timers } = handTimers();
    const { ctl } = harness({ base: s.base, timers, answers: { set_tray_backend_status: null, brivok_check_pid_alive: false } });
    ctl.counters.failures = 4;
    await ctl.heartbeatTick();
    expect(set.map((t) => [t.ms, t.cleared])).toEqual([[5000, true]]);
    expect(ctl.store.get().heartbeatState).toBe(state);
  });

  let stalling: Server | null = null;
  afterEach(() => {
    stalling?.closeAllConnections();
    stalling?.close();
    stalling = null;
  });
  // Answers nothing, or a head and the start of a body that never ends.
  async function stallingBase(part: "head" | "body"): Promise<string> {
    stalling = createServer((_req, res) => {
      if (part === "body") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.write('{"version":');
      }
    });
    await new Promise<void>((r) => stalling!.listen(0, "127.0.0.1", () => r()));
    return `http://127.0.0.1:${(stalling.address() as AddressInfo).port}`;
  }

  it.each(["head", "body"] as const)("a %s that never comes fails the tick when the time-out runs out", async (part) => {
    const base = await stallingBase(part);
    const { set, timers } = handTimers();
    const { ctl } = harness({ base, timers, answers: { set_tray_backend_status: null } });
    const tick = ctl.heartbeatTick();
    await new Promise((r) => setTimeout(r, 100));
    expect(set).toHaveLength(1);
    set[0].fire();
    await tick;
    expect(ctl.counters.failures).toBe(1);
    expect(ctl.store.get().serviceStatus?.running).not.toBe(true);
  });

  it("a body that aborting does not end (the program's fetch) fails the tick when the time-out runs out", async () => {
    const { set, timers } = handTimers();
    const body = new ReadableStream<Uint8Array>({ start: (c) => c.enqueue(new TextEncoder().encode('{"version":')) });
    const { ctl } = harness({ base: "http://127.0.0.1:9", timers, send: async () => new Response(body, { status: 200 }) });
    const tick = ctl.heartbeatTick();
    await new Promise((r) => setTimeout(r, 20));
    set[0].fire();
    await tick;
    expect(ctl.counters.failures).toBe(1);
    expect(set[0].cleared).toBe(true);
  });

  // The local backend was down for six ticks when the user connects to a remote service; the
  // remote's first answers fail (busy), then it answers.
  it.each([
    { failed: 1, running: true, state: "dead" },
    { failed: 4, running: true, state: "suspect" },
    { failed: 5, running: false, state: "dead" },
  ])("after a connect, $failed failed answer(s) of the new service count from zero: running $running", async ({ failed, running, state }) => {
    let answering = false;
    const remote = await server({ "GET /api/health": () => (answering ? { json: { status: "ok" } } : { status: 503 }) });
    const { ctl } = harness({ base: await deadBase(), answers: { set_tray_backend_status: null, brivok_check_pid_alive: false } });
    for (let i = 0; i < 6; i++) await ctl.heartbeatTick();
    expect(ctl.store.get()).toMatchObject({ heartbeatState: "dead", serviceStatus: { running: false } });
    changeConnection({ kind: "remote", address: remote.base });
    ctl.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });
    for (let i = 0; i < failed; i++) await ctl.heartbeatTick();
    expect(ctl.store.get()).toMatchObject({ heartbeatState: state, serviceStatus: { running } });
    answering = true;
    await ctl.heartbeatTick();
    expect(ctl.store.get()).toMatchObject({ serviceStatus: { running: true } });
    expect(remote.hits.filter((h) => h === "GET /api/health")).toHaveLength(failed + 1);
  });

  it("does not tick while the restart overlay is shown or without a workspace", async () => {
    const s = await server({ "GET /api/health": () => ({ json: {} }) });
    const { ctl } = harness({ base: s.base, answers: { set_tray_backend_status: null } });
    ctl.overlayShown = true;
    await ctl.heartbeatTick();
    const h2 = harness({ base: s.base, ws: { currentWorkspaceId: null } });
    await h2.ctl.heartbeatTick();
    expect(s.hits).toEqual([]);
  });
});

describe("helpers", () => {
  it("versionMismatch", () => {
    const table: Array<[string, string, unknown]> = [
      ["v1.26.8", "1.26.8", null],
      ["1.26.9", "v1.26.8", { backend: "1.26.9", desktop: "1.26.8" }],
      ["0.0.0-dev", "1.26.8", undefined],
      ["", "1.26.8", undefined],
      ["1.0.0", "0.0.0", undefined],
    ];
    for (const [b, d, want] of table) expect(versionMismatch(b, d)).toEqual(want);
  });

  it("IM health is stored by channel and by type unless that hides an online entry", () => {
    const m = buildImHealth([
      { channel: "wework_bot", channel_type: "wework", status: "offline" },
      { name: "wework_ws", channel_type: "wework", status: "online", last_checked_at: "t" },
      { channel: "wework_other", channel_type: "wework", status: "offline" },
      { channel: "qq" },
    ]);
    expect(m.wework?.status).toBe("online");
    expect(m.wework_ws?.lastCheckedAt).toBe("t");
    expect(m.qq?.status).toBe("unknown");
  });

  it("parseEnv and endpoint rows from the file", () => {
    expect(parseEnv("A=1\r\n# c\n B = 'x y' \nbad\n=v\n")).toEqual({ A: "1", B: " 'x y'" });
    expect(endpointRowsFromFile("", {})).toEqual([]);
    expect(() => endpointRowsFromFile("{", {})).toThrow();
  });
});

describe("panel operations", () => {
  it("the log comes from the program while the service is not known to run, over HTTP while it runs; failures clear it", async () => {
    const s = await server({ "GET /api/logs/service": () => ({ json: { path: "/ws/logs/brivok-serve.log", content: "INFO http", truncated: true } }) });
    const fromFile = { path: "/ws/logs/brivok-serve.log", content: "INFO file", truncated: false };
    const { ctl, log } = harness({ base: s.base, answers: { brivok_service_log: fromFile } });
    await ctl.fetchServiceLog("default");
    expect(ctl.store.get().serviceLog).toEqual(fromFile);
    expect(log).toEqual(['brivok_service_log {"workspaceId":"default","tailBytes":60000}']);
    ctl.store.set({ serviceStatus: running });
    await ctl.fetchServiceLog("default");
    expect(ctl.store.get().serviceLog?.content).toBe("INFO http");
    await s.close();
    await ctl.fetchServiceLog("default");
    expect(ctl.store.get().serviceLog).toBeNull();
  });

  it("an unchanged log tail leaves the store untouched; a grown one replaces it", async () => {
    let content = "INFO a";
    const s = await server({ "GET /api/logs/service": () => ({ json: { path: "/ws/logs/brivok-serve.log", content, truncated: false } }) });
    const { ctl } = harness({ base: s.base });
    ctl.store.set({ serviceStatus: running });
    await ctl.fetchServiceLog("default");
    let changes = 0;
    ctl.store.subscribe(() => changes++);
    await ctl.fetchServiceLog("default");
    expect(changes).toBe(0);
    content = "INFO a\nINFO b";
    await ctl.fetchServiceLog("default");
    expect(changes).toBe(1);
    expect(ctl.store.get().serviceLog?.content).toBe("INFO a\nINFO b");
  });

  it("checks that need the backend send nothing while it is not reachable", async () => {
    const s = await server({});
    const { ctl, toasts } = harness({ base: s.base });
    await ctl.checkAllEndpoints();
    await ctl.checkEndpoint("a");
    await ctl.checkImChannels();
    expect(toasts).toEqual(Array(3).fill("error:需要先启动或连接服务才能进行检测"));
    expect(s.hits).toEqual([]);
  });

  it("checking one endpoint stores its first result beside the others", async () => {
    let body = "";
    const s = await server({
      "POST /api/health/check": (_r, b) => {
        body = b;
        return { json: { results: [{ name: "b", status: "unhealthy", error: "401" }] } };
      },
    });
    const { ctl } = harness({ base: s.base });
    ctl.store.set({ serviceStatus: running, endpointHealth: { a: { ...(await import("./index")).healthFromResult({ status: "healthy" }) } } });
    await ctl.checkEndpoint("b");
    expect(JSON.parse(body)).toEqual({ endpoint_name: "b" });
    expect(Object.keys(ctl.store.get().endpointHealth).sort()).toEqual(["a", "b"]);
    expect(ctl.store.get().endpointHealth.b?.error).toBe("401");
  });

  it("stopping all processes empties the list, counts the PIDs and refreshes", async () => {
    const { ctl, toasts, log } = harness({
      base: await deadBase(),
      answers: { brivok_stop_all_processes: [11, 12, 13], brivok_list_processes: [], workspace_read_file: "", brivok_service_status: stopped },
    });
    ctl.store.set({ detectedProcesses: [{ pid: 11, cmd: "" }, { pid: 12, cmd: "" }] });
    await ctl.stopAllProcesses();
    expect(toasts).toEqual(["loading:正在停止所有进程...", "success:已停止 3 个进程"]);
    expect(ctl.store.get().detectedProcesses).toEqual([]);
    expect(log).toContain("brivok_list_processes");
  });

  it("switches send the negated value and stay unchanged on failure", async () => {
    const { ctl, log } = harness({ base: await deadBase(), answers: { autostart_set_enabled: null, set_auto_update: new Error("write state.json failed: denied") } });
    await ctl.toggleAutostart();
    expect(log).toEqual([]);
    ctl.store.set({ autostartEnabled: false, autoUpdateEnabled: true });
    await ctl.toggleAutostart();
    expect(ctl.store.get().autostartEnabled).toBe(true);
    await expect(ctl.toggleAutoUpdate()).rejects.toBe("write state.json failed: denied");
    expect(ctl.store.get().autoUpdateEnabled).toBe(true);
    expect(log).toEqual(['autostart_set_enabled {"enabled":true}', 'set_auto_update {"enabled":false}']);
  });
});

describe("workspace menu", () => {
  const cases: Array<{ name: string; desktop: boolean; running: boolean; target: string; toasts: string[]; calls: string[] }> = [
    {
      name: "switch while the service runs says the backend stays on the old workspace",
      desktop: true,
      running: true,
      target: "b",
      toasts: ["loading:切换工作区...", "success:已切换当前工作区：b（后端仍在旧工作区运行，请重启服务以应用新工作区）"],
      calls: ['set_current_workspace {"id":"b"}', "reload"],
    },
    {
      name: "switch while stopped",
      desktop: true,
      running: false,
      target: "b",
      toasts: ["loading:切换工作区...", "success:已切换当前工作区：b"],
      calls: ['set_current_workspace {"id":"b"}', "reload"],
    },
    { name: "choosing the current workspace does nothing", desktop: true, running: true, target: "default", toasts: [], calls: [] },
    { name: "web page", desktop: false, running: true, target: "b", toasts: ["error:工作区切换暂不支持 Web 模式，请在桌面端操作"], calls: [] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { ctl, log, toasts } = harness({ base: await deadBase(), isDesktop: c.desktop, answers: { set_current_workspace: null } });
      ctl.store.set({ serviceStatus: c.running ? running : stopped, envDraft: { A: "1" } });
      await ctl.onSwitchWorkspace(c.target, async () => void log.push("reload"));
      expect(toasts).toEqual(c.toasts);
      expect(log).toEqual(c.calls);
      if (c.calls.length) expect(ctl.store.get().envDraft).toEqual({});
    });
  }

  it("quick creation makes the workspace current and names it; errors are shown unchanged", async () => {
    const { ctl, log, toasts } = harness({ base: await deadBase(), answers: { create_workspace: null } });
    await ctl.onCreateWorkspace("my_ws", "My WS!", async () => void log.push("reload"));
    expect(log).toEqual(['create_workspace {"id":"my_ws","name":"My WS!","setCurrent":true}', "reload"]);
    expect(toasts).toEqual(["success:My WS! (my_ws)"]);
    const bad = harness({ base: await deadBase(), answers: { create_workspace: new Error("workspace already exists: my_ws") } });
    await bad.ctl.onCreateWorkspace("my_ws", "x", async () => {});
    expect(bad.toasts).toEqual(["error:workspace already exists: my_ws"]);
  });
});

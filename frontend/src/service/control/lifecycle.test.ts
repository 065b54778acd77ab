import { describe, expect, it } from "vitest";
import { changeConnection } from "../backend/connection";
import { deadBase } from "../testServer";
import { harness, running, server, stopped } from "./testHarness";

describe("waits", () => {
  it("waitForServiceDown keeps waiting on any answer, even an error status", async () => {
    const s = await server({ "GET /api/health": () => ({ status: 503 }) });
    const { ctl } = harness({ base: s.base });
    expect(await ctl.waitForServiceDown(s.base, 3000)).toBe(false);
    expect(s.hits.length).toBeGreaterThanOrEqual(6);
    await s.close();
    expect(await ctl.waitForServiceDown(s.base, 3000)).toBe(true);
  });

  it("waitForHealth waits for a success status and gives up at the time-out", async () => {
    let calls = 0;
    const s = await server({ "GET /api/health": () => ({ status: ++calls < 3 ? 503 : 200, json: { status: "ok" } }) });
    const { ctl } = harness({ base: s.base });
    expect(await ctl.waitForHealth(s.base, 60000)).toBe(true);
    expect(calls).toBe(3);
    expect(await ctl.waitForHealth(await deadBase(), 5000)).toBe(false);
  });
});

describe("probe and conflict", () => {
  const probeCases: Array<{ name: string; json: unknown; status?: number; want: unknown }> = [
    { name: "full answer", json: { status: "ok", pid: 77, version: "1.2.0", service: "brivok" }, want: { pid: 77, version: "1.2.0", service: "brivok" } },
    { name: "missing fields", json: { status: "ok" }, want: { pid: 0, version: "unknown", service: "" } },
    { name: "status not ok", json: { status: "starting", pid: 1 }, want: null },
    { name: "error status", json: { status: "ok" }, status: 500, want: null },
  ];
  for (const c of probeCases) {
    it(`probeLocalService: ${c.name}`, async () => {
      const s = await server({ "GET /api/health": () => ({ status: c.status, json: c.json }) });
      const { ctl } = harness({ base: s.base });
      expect(await ctl.probeLocalService()).toEqual(c.want);
    });
  }

  it("a service already answering opens the conflict dialog instead of starting", async () => {
    const s = await server({ "GET /api/health": () => ({ json: { status: "ok", pid: 9, version: "1.0.0" } }) });
    const { ctl, log } = harness({ base: s.base, answers: {} });
    expect(await ctl.startLocalServiceWithConflictCheck("work")).toBe(false);
    expect(ctl.store.get().conflict).toEqual({ pid: 9, version: "1.0.0", workspaceId: "work" });
    expect(log).toEqual([]);
  });

  it("stop-and-restart stops the kept workspace, waits for the port to close and starts it", async () => {
    let up = true;
    const s = await server({
      "GET /api/health": () => ({ json: { status: "ok", pid: 9, version: "1.0.0" } }),
      "POST /api/shutdown": () => "close",
    });
    const { ctl, log, toasts } = harness({
      base: s.base,
      answers: {
        brivok_service_stop: stopped,
        brivok_service_status: () => (up ? stopped : running),
        brivok_service_start: () => {
          up = false;
          return running;
        },
      },
    });
    await ctl.startLocalServiceWithConflictCheck("work");
    await ctl.conflictStopAndRestart();
    expect(ctl.store.get().conflict).toBeNull();
    expect(log.slice(0, 3)).toEqual([
      'brivok_service_stop {"workspaceId":"work"}',
      'brivok_service_status {"workspaceId":"work"}',
      'brivok_service_start {"venvDir":"/root/.brivok/venv","workspaceId":"work"}',
    ]);
    expect(toasts.slice(0, 2)).toEqual(["loading:正在停止...", "loading:正在启动服务..."]);
    expect(toasts).toContain("error:服务启动失败，请检查配置 (HTTP API not reachable)");
  });
});

describe("start", () => {
  const startCases: Array<{ name: string; healthy: boolean; start: unknown; status: unknown; toasts: string[] }> = [
    {
      name: "healthy and running",
      healthy: true,
      start: running,
      status: running,
      toasts: ["loading:正在启动服务...", "success:已成功连接到服务"],
    },
    {
      name: "process gone after the start",
      healthy: false,
      start: running,
      status: stopped,
      toasts: ["loading:正在启动服务...", "error:服务启动失败，请检查配置"],
    },
    {
      name: "running but the HTTP interface never comes up",
      healthy: false,
      start: running,
      status: running,
      toasts: ["loading:正在启动服务...", "loading:正在启动服务...…", "error:服务启动失败，请检查配置 (HTTP API not reachable)"],
    },
    {
      name: "the command's error text is shown unchanged",
      healthy: false,
      start: new Error("另一个启动正在进行中"),
      status: running,
      toasts: ["loading:正在启动服务...", "error:另一个启动正在进行中"],
    },
  ];
  for (const c of startCases) {
    it(c.name, async () => {
      const s = await server({
        "GET /api/health": () => ({ json: { status: "ok", version: "v1.26.9" } }),
        "POST /api/health/check": () => ({ json: { results: [{ name: "main", status: "healthy", latency_ms: 12 }] } }),
      });
      const base = c.healthy ? s.base : await deadBase();
      const { ctl, toasts } = harness({
        base,
        answers: { brivok_service_start: c.start, brivok_service_status: c.status, autostart_is_enabled: false, get_auto_update: true },
      });
      await ctl.doStartLocalService("default");
      expect(toasts).toEqual(c.toasts);
      const st = ctl.store.get();
      if (c.healthy) {
        expect(st.serviceStatus).toEqual(running);
        expect(st.endpointHealth.main?.latencyMs).toBe(12);
        expect(st.versionMismatch).toEqual({ backend: "1.26.9", desktop: "1.26.8" });
        expect(st.autoUpdateEnabled).toBe(true);
      }
    });
  }
});

describe("stop and restart", () => {
  it("stop: shutdown, program stop, final check, fresh status", async () => {
    const s = await server({ "POST /api/shutdown": () => "close", "GET /api/health": () => ({ json: {} }) });
    const { ctl, log } = harness({ base: s.base, answers: { brivok_service_stop: stopped, brivok_service_status: stopped } });
    await ctl.doStopService();
    expect(log).toEqual(['brivok_service_stop {"workspaceId":"default"}', 'brivok_service_status {"workspaceId":"default"}']);
    expect(ctl.store.get().serviceStatus).toEqual(stopped);
  });

  it("a service that still answers, even with an error status, is reported as running", async () => {
    const s = await server({ "POST /api/shutdown": () => ({ status: 500 }), "GET /api/health": () => ({ status: 503 }) });
    const { ctl, log } = harness({ base: s.base, answers: { brivok_service_stop: new Error("x"), brivok_service_status: running } });
    await expect(ctl.doStopService()).rejects.toThrow("服务仍在运行，可能需要手动关闭进程");
    expect(log.at(-1)).toBe('brivok_service_status {"workspaceId":"default"}');
    expect(ctl.store.get().serviceStatus).toEqual(running);
  });

  it("without any workspace the stop throws No workspace", async () => {
    const { ctl } = harness({ base: await deadBase(), ws: { currentWorkspaceId: null, workspaceIds: [] } });
    await expect(ctl.doStopService()).rejects.toThrow("No workspace");
  });

  it("the first listed workspace is stopped when none is current", async () => {
    const { ctl, log } = harness({ base: await deadBase(), ws: { currentWorkspaceId: null, workspaceIds: ["a", "b"] }, answers: { brivok_service_stop: stopped, brivok_service_status: stopped } });
    await ctl.doStopService();
    expect(log[0]).toBe('brivok_service_stop {"workspaceId":"a"}');
  });

  it("restart relaunches only after the port no longer answers", async () => {
    const s = await server({ "POST /api/shutdown": () => "close", "GET /api/health": () => ({ json: {} }) });
    const { ctl, log, toasts } = harness({ base: s.base, answers: { brivok_service_stop: stopped, brivok_service_status: stopped } });
    await ctl.restartService();
    expect(log).toEqual(['brivok_service_stop {"workspaceId":"default"}', 'brivok_service_status {"workspaceId":"default"}', "relaunch"]);
    expect(toasts).toEqual(["loading:正在重启..."]);
  });

  it("restart does not relaunch when the stop fails", async () => {
    const s = await server({ "GET /api/health": () => ({ json: {} }) });
    const { ctl, log, toasts } = harness({ base: s.base, answers: { brivok_service_stop: stopped, brivok_service_status: running } });
    await ctl.restartService();
    expect(log).not.toContain("relaunch");
    expect(toasts).toEqual(["loading:正在重启...", "error:服务仍在运行，可能需要手动关闭进程"]);
  });
});

describe("stop addresses the local backend; a requested stop is not an unasked death", () => {
  it("stop and restart go to the local base even with a remote base left from an earlier session", async () => {
    const local = await server({ "POST /api/shutdown": () => "close", "GET /api/health": () => ({ json: {} }) });
    const remote = await server({ "POST /api/shutdown": () => ({ json: {} }), "GET /api/health": () => ({ json: {} }) });
    const { ctl, log } = harness({ base: local.base, answers: { brivok_service_stop: stopped, brivok_service_status: stopped } });
    // The page was connected to the remote before it came back to the local backend.
    changeConnection({ kind: "remote", address: remote.base });
    ctl.joinLocal();
    await ctl.restartService();
    expect(local.hits).toContain("POST /api/shutdown");
    expect(remote.hits).toEqual([]);
    expect(log.at(-1)).toBe("relaunch");
  });

  const trayCalls = (log: string[]) => log.filter((l) => l.startsWith("set_tray_backend_status")).map((l) => JSON.parse(l.slice(l.indexOf("{"))).status);

  it.each([
    ["the user stops it: reported as stopped, never as dead", true, ["stopped"]],
    ["it dies unasked: reported as dead", false, ["dead"]],
  ])("%s", async (_n, requested, tray) => {
    const dead = await deadBase();
    const { ctl, log } = harness({
      base: dead,
      answers: { brivok_service_stop: stopped, brivok_service_status: stopped, brivok_check_pid_alive: false, set_tray_backend_status: null },
    });
    ctl.counters.state = "alive";
    if (requested) await ctl.doStopService();
    for (let i = 0; i < 6; i++) await ctl.heartbeatTick();
    expect(trayCalls(log)).toEqual(tray);
    expect(ctl.store.get().heartbeatState).toBe("dead");
  });

  it("after a requested stop, a later start makes the next death unasked again", async () => {
    const dead = await deadBase();
    const { ctl, log } = harness({
      base: dead,
      answers: { brivok_service_stop: stopped, brivok_service_status: stopped, brivok_service_start: stopped, brivok_check_pid_alive: false, set_tray_backend_status: null },
    });
    ctl.counters.state = "alive";
    await ctl.doStopService();
    await ctl.doStartLocalService("default");
    ctl.counters.state = "alive";
    for (let i = 0; i < 5; i++) await ctl.heartbeatTick();
    expect(trayCalls(log)).toEqual(["stopped", "dead"]);
  });

  it("the badge phase is starting during a start and stopping during a stop, idle afterwards", async () => {
    const dead = await deadBase();
    const phases: string[] = [];
    const { ctl } = harness({
      base: dead,
      answers: {
        brivok_service_start: () => (phases.push(ctl.store.get().servicePhase), stopped),
        brivok_service_stop: () => (phases.push(ctl.store.get().servicePhase), stopped),
        brivok_service_status: stopped,
      },
    });
    await ctl.doStartLocalService("default");
    await ctl.doStopService();
    expect(phases).toEqual(["starting", "stopping"]);
    expect(ctl.store.get().servicePhase).toBe("idle");
  });
});

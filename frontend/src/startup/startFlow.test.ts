import { t } from "../i18n";
import { afterEach, describe, expect, it } from "vitest";
import { changeConnection, currentRecord } from "../service/backend/connection";
import { ServiceController } from "../service/control";
import { recordingNotifier } from "../service/control/testHarness";
import { deadBase, startServer, type TestServer } from "../service/testServer";
import {
  AUTOSTART_FAILED,
  AUTOSTART_LOADING,
  AUTOSTART_OK,
  QUIT_FAILED_DEFAULT,
  ResumeGate,
  decideStartView,
  detectExistingService,
  endpointsFromFile,
  quitFailedText,
  runStartSequence,
  setSavedEndpointsSeed,
  takeSavedEndpointsSeed,
} from "./startFlow";

// The program cannot run inside Vitest: its commands are answered by this table.
type Answer = unknown | ((args: Record<string, unknown>) => unknown);

function harness(answers: Record<string, Answer>, desktopVersion = "1.26.8") {
  const log: string[] = [];
  const clock = { now: 0 };
  const { toasts, notify } = recordingNotifier();
  const invoke = async <T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    log.push(name);
    if (!(name in answers)) throw `command ${name} is not available in this build`;
    const a = answers[name];
    const v = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    if (v instanceof Error) throw v.message;
    return v as T;
  };
  const sleep = async (ms: number) => {
    clock.now += ms;
  };
  const ctl = new ServiceController(
    {
      isDesktop: true,
      invoke,
      send: (url, { timeoutMs, ...init } = {}) => fetch(url, { ...init, signal: init.signal ?? AbortSignal.timeout(timeoutMs ?? 10000) }),
      sleep,
      now: () => clock.now,
      notify,
      relaunch: async () => {},
      origin: "http://page.invalid",
    },
    undefined,
    () => ({ currentWorkspaceId: "default", workspaceIds: ["default"], venvDir: "/h/.brivok/venv", platformLoaded: true, desktopVersion }),
  );
  // The desktop page starts on its local backend.
  ctl.joinLocal();
  const installed: boolean[] = [];
  const run = (base: string) => {
    ctl.localBase = base;
    return runStartSequence({ invoke, sleep, alive: () => true }, ctl, {
      refreshAll: async () => void log.push("refreshAll"),
      venvDir: async () => "/h/.brivok/venv",
      currentWorkspaceId: async () => "default",
      setInstalled: (v) => void installed.push(v),
    }, base);
  };
  return { ctl, log, toasts, clock, installed, run, invoke };
}

let servers: TestServer[] = [];
async function server(routes: Parameters<typeof startServer>[0]) {
  const s = await startServer(routes);
  servers.push(s);
  return s;
}
afterEach(async () => {
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
  setSavedEndpointsSeed(null);
});
const tick = () => new Promise((r) => setTimeout(r, 20));

describe("first-run decision", () => {
  const cases: Array<{ name: string; answer: Answer; routed: string | null; want: string | null }> = [
    { name: "no workspace: onboarding even with a route", answer: true, routed: "chat", want: "onboarding" },
    { name: "workspace and a routed view", answer: false, routed: "org-editor", want: "org-editor" },
    { name: "workspace and no route: status", answer: false, routed: null, want: "status" },
    { name: "command failure changes nothing", answer: new Error("boom"), routed: null, want: null },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const h = harness({ is_first_run: c.answer });
      expect(await decideStartView({ invoke: h.invoke }, c.routed)).toBe(c.want);
    });
});

describe("start sequence with a backend answering", () => {
  const cases = [
    { name: "leading v equal to the program", version: "v1.26.8", mismatch: null },
    { name: "older backend", version: "1.20.0", mismatch: { backend: "1.20.0", desktop: "1.26.8" } },
    { name: "development backend", version: "0.0.0-dev", mismatch: null },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const s = await server({ "GET /api/health": () => ({ json: { status: "ok", pid: 4321, version: c.version } }) });
      const h = harness({ brivok_version: "1.26.8", is_backend_auto_starting: true });
      expect(await h.run(s.base)).toBe("up");
      await tick();
      const st = h.ctl.store.get();
      expect(st.serviceStatus).toMatchObject({ running: true, pid: 4321 });
      expect(st.backendVersion).toBe(c.version);
      expect(h.ctl.httpApiBase()).toBe(s.base);
      expect(st.versionMismatch).toEqual(c.mismatch);
      expect(h.log).not.toContain("is_backend_auto_starting");
      expect(h.installed).toEqual([true]);
      expect(h.toasts).toEqual([]);
      // The endpoint check runs in the background.
      for (let i = 0; i < 100 && !s.hits.includes("POST /api/health/check"); i++) await tick();
      expect(s.hits).toContain("POST /api/health/check");
    });
});

describe("start sequence without a backend", () => {
  it("not auto-starting: stopped at once, no toast", async () => {
    const h = harness({ brivok_version: "", is_backend_auto_starting: false });
    expect(await h.run(await deadBase())).toBe("down");
    expect(h.ctl.store.get().serviceStatus).toEqual({ running: false, pid: null, pidFile: "" });
    expect(h.installed).toEqual([]);
    expect(h.toasts).toEqual([]);
  });

  it("auto-start answering after 20 s: success toast and grace", async () => {
    let clockRef = { now: 0 };
    const s = await server({
      "GET /api/health": () => (clockRef.now >= 20000 ? { json: { status: "ok", pid: 7, version: "1.26.8" } } : { status: 503 }),
    });
    const h = harness({ is_backend_auto_starting: true });
    clockRef = h.clock;
    h.ctl.counters.failures = 2;
    expect(await h.run(s.base)).toBe("autostarted");
    expect(h.toasts).toEqual([`loading:${t(AUTOSTART_LOADING)}`, `success:${t(AUTOSTART_OK)}`]);
    // Ten attempts of 2 s, plus the 500 ms before the version comparison.
    expect(h.clock.now).toBe(20500);
    expect(s.hits.filter((x) => x === "GET /api/health").length).toBeGreaterThanOrEqual(11);
    expect(h.ctl.counters.failures).toBe(0);
    expect(h.ctl.counters.graceUntil).toBeGreaterThanOrEqual(20000 + 10000);
    expect(h.ctl.store.get().serviceStatus).toMatchObject({ running: true, pid: 7 });
  });

  it("a disconnect while the program's start is watched: the backend it brings up is not joined", async () => {
    let clockRef = { now: 0 };
    const s = await server({
      "GET /api/health": () => (clockRef.now >= 6000 ? { json: { status: "ok", pid: 7, version: "1.26.8" } } : { status: 503 }),
    });
    let left = false;
    const h = harness({
      is_backend_auto_starting: () => {
        // The user presses 断开 while the page waits for the program's start.
        if (!left) void h.ctl.disconnect();
        left = true;
        return true;
      },
    });
    clockRef = h.clock;
    await h.run(s.base);
    expect(currentRecord().kind).toBe("none");
    expect(h.ctl.store.get().serviceStatus?.running).toBe(false);
    expect(s.hits.filter((x) => x !== "GET /api/health")).toEqual([]);
  });

  it("a connect to a remote while the program's start is watched: its failure does not mark the remote stopped", async () => {
    const s = await server({ "GET /api/health": () => ({ status: 503 }) });
    let asked = 0;
    const h = harness({
      is_backend_auto_starting: () => {
        // Asked again in the watch: the user has connected to a remote meanwhile; the program's start ended.
        if (++asked === 2) {
          changeConnection({ kind: "remote", address: "http://127.0.0.1:1" });
          h.ctl.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });
        }
        return asked === 1;
      },
    });
    expect(await h.run(s.base)).toBe("autostart-failed");
    expect(h.ctl.store.get().serviceStatus?.running).toBe(true);
  });

  const give = [
    { name: "program's start returns at once: 30 more attempts after the one that saw it", flag: [true, false], attempts: 31, asks: 2 },
    { name: "flag fails to answer: counts as finished", flag: [true, new Error("x")], attempts: 31, asks: 2 },
    { name: "flag never clears: 90 attempts", flag: [true], attempts: 90, asks: 91 },
    { name: "cleared late: counting starts there", flag: [true, true, true, true, true, false], attempts: 35, asks: 6 },
  ];
  for (const c of give)
    it(c.name, async () => {
      const s = await server({ "GET /api/health": () => ({ status: 503 }) });
      let i = 0;
      const h = harness({ is_backend_auto_starting: () => c.flag[Math.min(i++, c.flag.length - 1)] });
      expect(await h.run(s.base)).toBe("autostart-failed");
      expect(h.clock.now).toBe(c.attempts * 2000);
      expect(s.hits.filter((x) => x === "GET /api/health").length).toBe(c.attempts + 1);
      expect(h.log.filter((x) => x === "is_backend_auto_starting").length).toBe(c.asks);
      expect(h.toasts).toEqual([`loading:${t(AUTOSTART_LOADING)}`, `error:${t(AUTOSTART_FAILED)}`]);
      expect(h.ctl.store.get().serviceStatus).toEqual({ running: false, pid: null, pidFile: "" });
    });
});

describe("saved endpoints from the workspace", () => {
  it("defaults per entry and only when the list is not empty", async () => {
    const file = JSON.stringify({ endpoints: [{ name: "a", provider: "p", priority: 3, enabled: false }, { name: "b", capabilities: ["text", 1] }] });
    const h = harness({ workspace_read_file: (a: Record<string, unknown>) => (a.relativePath === "data/llm_endpoints.json" ? file : ""), is_backend_auto_starting: false });
    await h.run(await deadBase());
    expect(takeSavedEndpointsSeed()).toEqual([
      { name: "a", provider: "p", api_type: "", base_url: "", model: "", api_key_env: "", priority: 3, max_tokens: 0, context_window: 200000, timeout: 180, capabilities: [], enabled: false },
      { name: "b", provider: "", api_type: "", base_url: "", model: "", api_key_env: "", priority: 1, max_tokens: 0, context_window: 200000, timeout: 180, capabilities: ["text"], enabled: true },
    ]);
    for (const bad of ["", "not json", '{"endpoints": []}', '{"endpoints": {}}', "null"]) expect(endpointsFromFile(bad)).toEqual([]);
  });
});

describe("existing service", () => {
  it("ok, non-OK and no answer", async () => {
    const ok = await server({ "GET /api/health": () => ({ json: { status: "ok", pid: 9 } }) });
    const bad = await server({ "GET /api/health": () => ({ status: 500 }) });
    const h = harness({});
    expect(await detectExistingService(h.ctl, ok.base)).toEqual({ version: "unknown", pid: 9 });
    expect(await detectExistingService(h.ctl, bad.base)).toBeUndefined();
    expect(await detectExistingService(h.ctl, await deadBase())).toBeNull();
  });
});

describe("program events and resume", () => {
  it("quit_failed text", () => {
    const cases: Array<[unknown, string]> = [
      [{ message: "default (PID=12); orphan PID=13" }, "default (PID=12); orphan PID=13"],
      [{}, t(QUIT_FAILED_DEFAULT)],
      [{ message: "" }, t(QUIT_FAILED_DEFAULT)],
      [null, t(QUIT_FAILED_DEFAULT)],
      ["text", t(QUIT_FAILED_DEFAULT)],
    ];
    for (const [p, want] of cases) expect(quitFailedText(p)).toBe(want);
  });

  it("two visibility changes within 3 s give one resume", () => {
    const g = new ResumeGate();
    expect([0, 1000, 2999, 3000, 5000, 6000].map((t) => g.take(t))).toEqual([true, false, false, true, false, true]);
  });
});

// Answers and drafts belong to the connection they were asked under, on loopback servers: a slow
// server A answers after the page moved to B (or back to the local backend); the answer is
// dropped at the request door for every view's loads, and a save of what was read under A posts
// nothing to B.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { t } from "../i18n";
import type { Invoke } from "../platform";
import { BackendApi, apiFetch, backendJson, backendRequest, boundToConnection, jsonBody } from "./backend";
import { currentStamp, isStale, resetConnectionForTests, setConnection, type ConnectionStamp } from "./backend/connection";
import { harness, server } from "./control/testHarness";
import { EnvManager } from "./envManager";
import { Store, initialServiceState, type ServiceState } from "./store";
import { backendClient } from "./viewBackend";
import { savingUnder } from "./viewClient";
import { listFiles, readFile, saveFile } from "../views/agent/identity";
import { makeRequest } from "../views/org/OrgEditorHost";
import { orgApi } from "../views/org/api";
import { deleteProfile, listProfiles } from "../views/agentManager/agentManager";
import { loadTopology } from "../views/dashboard/topology";
import { loadChannels, loadSessions } from "../views/im_sessions/imSessions";
import { connectServer, loadServers } from "../views/mcp/mcp";
import { batchDelete, loadMemories } from "../views/memory/memory";
import { loadTasks, toggleTask } from "../views/scheduler/scheduler";
import { loadInstalled, saveEnabled, skillsFile, type SkillsCtx, type SkillsDeps } from "../views/skills/skills";
import { loadStats } from "../views/tokenStats/tokenStats";
import type { Route, TestServer } from "./testServer";

beforeEach(() => {
  resetConnectionForTests();
  setConnection("A", "ws1", true);
});
afterEach(() => resetConnectionForTests());

/** A gate the slow server's answers wait on; the test opens it after the switch. */
function gate() {
  let open!: () => void;
  const p = new Promise<void>((r) => (open = r));
  return { p, open };
}

const A_SKILLS = [{ name: "a-only-skill", skill_id: "a-only-skill", enabled: true }];

/** Server A: every route answers with A's data, once `held` opens. */
function slowA(held: Promise<void>): Promise<TestServer> {
  const later = (json: unknown): Route => async () => {
    await held;
    return { json };
  };
  return server({
    "GET /api/health": later({ status: "ok", version: "A-1.0" }),
    "GET /api/config/env": later({ env: { TELEGRAM_BOT_TOKEN: "token-of-A" }, raw: "TELEGRAM_BOT_TOKEN=token-of-A\n" }),
    "GET /api/skills": later({ skills: A_SKILLS }),
    "GET /api/mcp/servers": later({ servers: [{ name: "a-mcp" }], mcp_enabled: true }),
    "GET /api/scheduler/tasks": later({ tasks: [{ id: "a-task", name: "A task" }] }),
    "GET /api/memories": later({ memories: [{ id: "a-mem", content: "A" }] }),
    "GET /api/identity/files": later({ files: [{ name: "SOUL.md", is_runtime: false }] }),
    "GET /api/identity/file": later({ content: "A soul" }),
    "GET /api/agents/profiles": later({ profiles: [{ id: "a-agent", name: "A" }] }),
    "GET /api/agents/bots": later({ bots: [{ id: "a-bot" }] }),
    "GET /api/stats/tokens/total": later({ data: { total_tokens: 1 } }),
    "GET /api/stats/tokens/summary": later({ data: [] }),
    "GET /api/stats/tokens/timeline": later({ data: [] }),
    "GET /api/stats/tokens/sessions": later({ data: [] }),
    "GET /api/agents/topology": later({ nodes: [{ id: "a-node" }], edges: [] }),
    "GET /api/im/channels": later({ channels: [{ channel: "a-chan" }] }),
    "GET /api/im/sessions": later({ sessions: [{ id: "a-session" }] }),
    "GET /api/sessions/c1/history": later({ messages: [{ role: "assistant", content: "A" }] }),
  });
}

const running: SkillsCtx = { serviceRunning: true, isDesktop: true, dataMode: "remote", workspaceId: "ws1", venvDir: "/v", apiBaseUrl: "" };
const noInvoke = (async () => {
  throw new Error("no program command may be asked");
}) as unknown as Invoke;
const skillsDeps = (base: string): SkillsDeps => ({ client: backendClient(base), invoke: noInvoke as SkillsDeps["invoke"], getOutsideJson: async () => ({}) });

// One row per view load: what it asks of A, through the page's own client code.
const LOADS: Array<[string, (base: string) => Promise<unknown>]> = [
  ["skills", (b) => loadInstalled(skillsDeps(b), { ...running, apiBaseUrl: b })],
  ["MCP", (b) => loadServers(backendClient(b))],
  ["scheduler", (b) => loadTasks(backendClient(b))],
  ["memory", (b) => loadMemories(backendClient(b), "", "")],
  ["identity files", (b) => listFiles(new BackendApi(b))],
  ["identity file text", (b) => readFile(new BackendApi(b), "SOUL.md")],
  ["agents", (b) => listProfiles({ base: b, request: backendRequest })],
  ["IM bots", (b) => backendJson(`${b}/api/agents/bots`)],
  ["IM channels", (b) => loadChannels(backendClient(b))],
  ["IM sessions", (b) => loadSessions(backendClient(b), "telegram")],
  ["token statistics", (b) => loadStats({ base: b, request: backendRequest }, "1d")],
  ["agent dashboard", (b) => loadTopology(b, backendRequest)],
  ["chat history", (b) => apiFetch(`${b}/api/sessions/c1/history`).then((r) => r.json())],
];

describe("a load answered after the connection changed is dropped", () => {
  for (const [view, load] of LOADS) {
    for (const [to, move] of [
      ["server B", () => setConnection("http://127.0.0.1:1", "ws1")],
      ["the local backend (disconnect)", () => setConnection("local", "ws1", true)],
      ["another workspace", () => setConnection("A", "ws2")],
    ] as const) {
      it(`${view}, then ${to}`, async () => {
        const g = gate();
        const a = await slowA(g.p);
        const pending = load(a.base).then(
          (v) => ({ value: v }),
          (e: unknown) => ({ error: e }),
        );
        await new Promise((r) => setTimeout(r, 30));
        move();
        g.open();
        const out = await pending;
        expect("error" in out && isStale(out.error), `${view}: ${JSON.stringify(out)}`).toBe(true);
      });
    }
  }

  it("a body read after the switch is dropped even when the answer's head came before it", async () => {
    const a = await server({ "GET /api/skills": () => ({ json: { skills: A_SKILLS } }) });
    const reads: Array<(r: Response) => Promise<unknown>> = [(r) => r.json(), (r) => r.text(), (r) => r.body!.getReader().read()];
    for (const read of reads) {
      setConnection("A", "ws1", true);
      const r = await apiFetch(`${a.base}/api/skills`);
      setConnection("http://127.0.0.1:1", "ws1");
      await expect(read(r)).rejects.toSatisfy(isStale);
    }
  });

  it("within one connection the answer is taken, its stream too", async () => {
    const a = await server({
      "GET /api/mcp/servers": () => ({ json: { servers: [{ name: "m" }] } }),
      "GET /api/skills": () => ({ json: { skills: A_SKILLS } }),
    });
    expect((await loadServers(backendClient(a.base))).servers.map((s) => s.name)).toEqual(["m"]);
    const r = await apiFetch(`${a.base}/api/skills`);
    expect(r.body).toBeTruthy();
    expect(JSON.parse(await new Response(r.body).text())).toEqual({ skills: A_SKILLS });
  });
});

describe("status refresh and heartbeat under a connection change", () => {
  it("a refresh started before the switch writes nothing of A into the store", async () => {
    const g = gate();
    const a = await slowA(g.p);
    const { ctl } = harness({ base: a.base, send: backendRequest, answers: { autostart_is_enabled: false, get_auto_update: false } });
    const before = ctl.store.get();
    const pending = ctl.refreshStatus("remote", a.base, true);
    await new Promise((r) => setTimeout(r, 30));
    setConnection("http://127.0.0.1:1", "ws1");
    g.open();
    await pending;
    const s = ctl.store.get();
    expect(s.backendVersion).toBe(before.backendVersion);
    expect(s.serviceStatus).toBe(before.serviceStatus);
    expect(s.skills).toBe(before.skills);
    expect(s.envDraft).toEqual(before.envDraft);
    expect(s.refreshError).toBeNull();
  });

  it("a heartbeat tick answered after the switch changes no service state", async () => {
    const g = gate();
    const a = await slowA(g.p);
    const { ctl } = harness({ base: a.base, send: backendRequest });
    ctl.store.set({ serviceStatus: { running: false, pid: null, pidFile: "" } });
    const pending = ctl.heartbeatTick();
    await new Promise((r) => setTimeout(r, 30));
    setConnection("local", "ws1", true);
    g.open();
    await pending;
    expect(ctl.store.get().serviceStatus?.running).toBe(false);
    expect(ctl.store.get().backendVersion).toBeNull();
  });
});

/** An env manager whose connection the test moves: remote A, then the local workspace. */
function envPage(ctx: { base: string; remote: boolean }, log: Array<[string, unknown]>) {
  const store = new Store<ServiceState>(initialServiceState());
  const invoke = (async <T,>(name: string, args: Record<string, unknown> = {}) => {
    log.push([name, args]);
    if (name === "workspace_read_file") return "TELEGRAM_BOT_TOKEN=local-token\n" as T;
    return null as T;
  }) as Invoke;
  const env = new EnvManager({ isDesktop: true, invoke, send: backendRequest, warn: () => {}, warnToast: () => {} }, store, () => ({
    workspaceId: "ws1",
    shouldUseHttpApi: ctx.remote,
    httpApiBase: ctx.base,
    dataMode: ctx.remote ? "remote" : "local",
  }));
  return { env, store };
}

describe("the .env draft across a disconnect", () => {
  it("A's late settings never reach the local draft, and a save writes the local token", async () => {
    const g = gate();
    const a = await slowA(g.p);
    const ctx = { base: a.base, remote: true };
    const log: Array<[string, unknown]> = [];
    const { env, store } = envPage(ctx, log);
    const fromA = env.ensureEnvLoaded("ws1").catch((e: unknown) => e);
    await new Promise((r) => setTimeout(r, 30));
    // Disconnect: the local backend (down), its workspace's `.env` read through the program.
    Object.assign(ctx, { base: "http://127.0.0.1:18901", remote: false });
    setConnection("local", "ws1", true);
    env.resetEnvLoaded();
    await env.ensureEnvLoaded("ws1");
    g.open();
    expect(isStale(await fromA)).toBe(true);
    expect(store.get().envDraft.TELEGRAM_BOT_TOKEN).toBe("local-token");
    env.setKey("TELEGRAM_ENABLED", "true");
    await env.saveEnvKeys(["TELEGRAM_BOT_TOKEN", "TELEGRAM_ENABLED"]);
    const write = log.find(([n]) => n === "workspace_update_env")?.[1] as { entries: Array<{ key: string; value: string }> };
    expect(write.entries).toContainEqual({ key: "TELEGRAM_BOT_TOKEN", value: "local-token" });
  });

  it("a draft read under an earlier connection to the same server is not saved", async () => {
    const a = await server({
      "GET /api/config/env": () => ({ json: { env: { X: "1" } } }),
      "POST /api/config/env": () => ({ json: { status: "ok" } }),
    });
    const { env } = envPage({ base: a.base, remote: true }, []);
    await env.ensureEnvLoaded("ws1");
    env.setKey("X", "2");
    setConnection("A", "ws1", true); // disconnected and connected again meanwhile
    await expect(env.saveEnvKeys(["X"])).rejects.toThrow(t("config.otherConnection"));
    expect(a.hits.filter((h) => h.startsWith("POST"))).toEqual([]);
  });
});

describe("a save of what was read under another connection posts nothing", () => {
  // The page's requests go out as the web page's do: with the token its refresh gets first.
  const routes = {
    "POST /api/auth/refresh": () => ({ json: { access_token: "token-of-the-page" } }),
    "POST /api/config/skills": () => ({ json: { status: "ok" } }),
    "POST /api/skills/reload": () => ({ json: {} }),
    "POST /api/identity/validate": () => ({ json: { errors: [], warnings: [] } }),
    "PUT /api/identity/file": () => ({ json: { saved: true } }),
    "POST /api/identity/reload": () => ({ json: {} }),
    "POST /api/mcp/connect": () => ({ json: { status: "connected" } }),
    "POST /api/scheduler/tasks/a-task/toggle": () => ({ json: { status: "ok" } }),
  };
  const SAVES: Array<[string, (b: string, readUnder: ConnectionStamp) => Promise<unknown>]> = [
    ["skills allowlist", (b, s) => saveEnabled(skillsDeps(b), running, skillsFile(A_SKILLS, { "a-only-skill": true }), s)],
    [
      "identity file",
      async (b, s) => {
        const r = await saveFile(new BackendApi(b), "SOUL.md", "A soul", "edited", async () => true, s);
        if (r.kind !== "saved") throw new Error("text" in r ? r.text : r.kind);
      },
    ],
    [
      "MCP server",
      async (b, s) => {
        const o = await connectServer(savingUnder(backendClient(b), s), "a-mcp");
        if (!o.ok) throw new Error(o.text);
      },
    ],
    ["scheduled task", (b, s) => toggleTask(savingUnder(backendClient(b), s), "a-task")],
  ];
  for (const [what, save] of SAVES) {
    it(what, async () => {
      const b = await server(routes);
      const readUnderA = currentStamp();
      setConnection(b.base, "ws1");
      await expect(save(b.base, readUnderA)).rejects.toThrow(t("config.otherConnection"));
      expect(b.hits).toEqual([]);
      // Read again under B, the same save goes through.
      await save(b.base, currentStamp());
      expect(b.hits.length).toBeGreaterThan(0);
    });
  }
});

describe("an action built under one connection sends nothing under the next", () => {
  const routes: Record<string, Route> = {
    "POST /api/memories/batch-delete": () => ({ json: { status: "ok" } }),
    "POST /api/agents/bots/a-bot/toggle": () => ({ json: {} }),
    "PUT /api/agents/bots/a-bot": () => ({ json: {} }),
    "DELETE /api/agents/profiles/a-agent": () => ({ json: {} }),
    "POST /api/orgs/o1/projects": () => ({ json: { id: "p" } }),
    "POST /api/orgs/o1/projects/p1/tasks/t1/dispatch": () => ({ json: {} }),
    "GET /api/memories": () => ({ json: { memories: [] } }),
  };
  // Each action's client is built under A (at the address the page will move to), then the page is on B.
  const ACTIONS: Array<[string, (b: string) => () => Promise<unknown>]> = [
    ["memory batch delete", (b) => { const c = backendClient(b); return () => batchDelete(c, ["a-mem"]); }],
    ["IM bot toggle", (b) => { const r = boundToConnection(apiFetch); return () => backendJson(`${b}/api/agents/bots/a-bot/toggle`, jsonBody("POST", { enabled: false }), r); }],
    ["IM bot editor save", (b) => { const r = boundToConnection(apiFetch); return () => backendJson(`${b}/api/agents/bots/a-bot`, jsonBody("PUT", { credentials: { token: "of-A" } }), r); }],
    ["agent delete", (b) => { const api = { base: b, request: boundToConnection(backendRequest) }; return () => deleteProfile(api, "a-agent"); }],
    ["organisation project create", (b) => { const api = orgApi(makeRequest(b)); return () => api.createProject("o1", "A 的项目", "", "temporary"); }],
    ["organisation task dispatch", (b) => { const api = orgApi(makeRequest(b)); return () => api.dispatchTask("o1", "p1", "t1"); }],
  ];
  for (const [what, build] of ACTIONS) {
    it(what, async () => {
      const b = await server(routes);
      const action = build(b.base);
      setConnection(b.base, "ws1");
      await expect(action()).rejects.toThrow(t("config.otherConnection"));
      expect(b.hits).toEqual([]);
      // Built again under B, it goes through.
      await build(b.base)();
      expect(b.hits.length).toBeGreaterThan(0);
    });
  }

  it("a read by a client of an earlier connection is dropped before it is sent", async () => {
    const b = await server(routes);
    const c = backendClient(b.base);
    setConnection(b.base, "ws1");
    const out = await loadMemories(c, "", "").then(() => null, (e: unknown) => e);
    expect(isStale(out)).toBe(true);
    expect(b.hits).toEqual([]);
  });
});

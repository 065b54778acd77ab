// @vitest-environment happy-dom
// What the page is connected to, across the changes a user makes, on real loopback backends (their
// API and their event socket on one port): the page's own connection flow, service control and
// request wrapper do each change; afterwards the connection, the remote flag, where the login
// token goes, where the event socket is open and where a view's request goes all agree.
import { afterEach, describe, expect, it, vi } from "vitest";
import { loopbackFetch, startServer, type Route, type TestServer } from "../service/testServer";
import { startSocketServer, type SocketServer } from "../service/testSocketServer";
import { until } from "../service/testWait";
import { loadConnectionPage } from "./testConnectionPage";

vi.setConfig({ testTimeout: 60_000 });
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const TOKEN_OF_A = "token-of-a";


/** A remote backend: healthy, lets in a page that carries `token` (any page without one), lists skills. */
function remoteRoutes(name: string, token: string | null): Record<string, Route> {
  return {
    "GET /api/health": () => ({ json: { status: "ok", version: `${name}-1.0` } }),
    "GET /api/auth/check": (req) => ({ json: { authenticated: token === null || req.headers.authorization === `Bearer ${token}` } }),
    "POST /api/auth/logout": () => ({ json: {} }),
    "GET /api/skills": () => ({ json: { skills: [] } }),
  };
}

let cleanups: Array<() => unknown> = [];
afterEach(async () => {
  for (const c of cleanups.reverse()) await c();
  cleanups = [];
  vi.unstubAllGlobals();
  localStorage.clear();
  const w = window as unknown as Record<string, unknown>;
  delete w.__BRIVOK__;
  delete w.__BRIVOK_MOBILE__;
});

async function remote(name: string, token: string | null, port?: number): Promise<SocketServer> {
  const s = await startSocketServer({ routes: remoteRoutes(name, token), port });
  cleanups.push(() => s.close());
  return s;
}

/**
 * The page's modules, loaded afresh as the desktop window (or the mobile shell) loads them, with
 * its connection flow mounted and one server-event handler registered (the chat's).
 */
async function page(kind: "desktop" | "mobile", stored: Record<string, string>, local: TestServer) {
  const w = window as unknown as Record<string, unknown>;
  if (kind === "desktop")
    w.__BRIVOK__ = { windowLabel: "main", events: new Map(), invoke: async (n: string) => Promise.reject(`${n} is not available here`) };
  else w.__BRIVOK_MOBILE__ = {};
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  // The program carries the page's loopback requests (the page's own fetch would apply a web page's rules).
  vi.stubGlobal("fetch", loopbackFetch);
  // Every socket the page opens, as it opens it.
  const opened: string[] = [];
  const RealSocket = globalThis.WebSocket;
  vi.stubGlobal("WebSocket", class extends RealSocket {
    constructor(url: string | URL, protocols?: string | string[]) {
      opened.push(String(url));
      super(url, protocols);
    }
  });
  const { React, createRoot, backend, store, ctl, env, useConnectionFlow } = await loadConnectionPage({ desktop: kind === "desktop", local });
  let flow!: ReturnType<typeof useConnectionFlow>;
  function Probe() {
    flow = useConnectionFlow(ctl, env, async () => {});
    return null;
  }
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  await React.act(async () => root.render(React.createElement(Probe)));
  cleanups.push(() => React.act(async () => root.unmount()));
  const events: string[] = [];
  cleanups.push(backend.onWsEvent((e, d) => events.push(`${e} ${(d as { from?: string }).from}`)));
  const act = (fn: () => unknown) => React.act(async () => void (await fn()));
  return { backend, store, ctl, act, opened, events, flow: () => flow };
}

type Page = Awaited<ReturnType<typeof page>>;

/** What holds after a change, as the page and the servers show it. */
interface After {
  /** The connection's server: a backend's name, "local" or "none". */
  server: string;
  remoteFlag: boolean;
  /** The `Authorization` a view's request to A and to B carries, "refused" when the page sends none. */
  toA: string | null;
  toB: string | null;
  /** The backend whose event socket is open (exactly one, delivering to the chat), null for none. */
  socket: string | null;
  /** Where a view's request to the connected service goes, "refused" when the page sends nothing. */
  view: string;
}

interface World {
  a: SocketServer;
  b: SocketServer;
  local: TestServer;
  p: Page;
}

/** The backend a URL belongs to, by name. */
function nameOf(w: World, url: string): string {
  if (url === "none") return "none";
  if (url === "local") return "local";
  const o = new URL(url).origin;
  return o === new URL(w.a.base).origin ? "A" : o === new URL(w.b.base).origin ? "B" : o === new URL(w.local.base).origin ? "local" : url;
}

/** The `Authorization` a view's request to `srv` carries; "refused" when the page sends nothing. */
async function authTo(w: World, srv: SocketServer): Promise<string | null> {
  const before = srv.hits.length;
  const sent = await w.p.backend.apiFetch(`${srv.base}/api/skills`).then(() => true, () => false);
  if (!sent && srv.hits.length === before) return "refused";
  return srv.auth[srv.auth.length - 1];
}

/** Where a view's request to the connected service goes. */
async function viewTarget(w: World): Promise<string> {
  const base = w.p.ctl.httpApiBase();
  const all = [w.a, w.b, w.local];
  const before = all.map((s) => s.hits.length);
  await w.p.backend.apiFetch(`${base}/api/skills`).catch(() => {});
  const reached = all.findIndex((s, i) => s.hits.length > before[i]);
  return reached < 0 ? "refused" : ["A", "B", "local"][reached];
}

/** The backend whose socket is open and delivers an event to the chat; null when none is open or opens. */
async function socketAt(w: World, want: string | null, openedBefore: number): Promise<string | null> {
  const named: Array<[string, SocketServer]> = [["A", w.a], ["B", w.b]];
  if (want === null) {
    await w.p.act(() => Promise.resolve());
    for (const [, s] of named) await until("the sockets closed", () => s.openCount() === 0);
    return w.p.opened.length > openedBefore ? "opened one" : null;
  }
  const srv = named.find(([n]) => n === want)?.[1];
  if (!srv) return `no backend ${want}`;
  try {
    await until(`${want}'s socket`, () => srv.openCount() === 1);
  } catch {
    return `no socket on ${want}`;
  }
  const mark = `${want}-${w.p.events.length}`;
  srv.broadcast("chat:message_update", { from: mark });
  try {
    await until(`${want}'s event in the chat`, () => w.p.events.includes(`chat:message_update ${mark}`));
  } catch {
    return `${want}'s event never reached the chat`;
  }
  const open = named.filter(([, s]) => s.openCount() > 0).map(([n]) => n);
  return open.length === 1 ? open[0] : open.join("+");
}

async function observe(w: World, want: After, openedBefore: number): Promise<After> {
  return {
    server: nameOf(w, w.p.backend.currentStamp().server),
    remoteFlag: w.p.backend.isDesktopRemoteMode(),
    toA: await authTo(w, w.a),
    toB: await authTo(w, w.b),
    socket: await socketAt(w, want.socket, openedBefore),
    view: await viewTarget(w),
  };
}

/** A's outage: it stops, and the heartbeat finds it down (the top bar offers 连接服务 again). */
async function aGoesDown(w: World): Promise<void> {
  await w.a.close();
  for (let i = 0; i < 5; i++) await w.p.act(() => w.p.ctl.heartbeatTick());
  expect(w.p.store.appStore.get().serviceStatus?.running).toBe(false);
}

/** A starts again on its port; a heartbeat finds it up. */
async function aComesBack(w: World): Promise<void> {
  w.a = await remote("A", TOKEN_OF_A, w.a.port);
  await w.p.act(() => w.p.ctl.heartbeatTick());
  expect(w.p.store.appStore.get().serviceStatus?.running).toBe(true);
}

const CONNECTED_A: After = { server: "A", remoteFlag: true, toA: `Bearer ${TOKEN_OF_A}`, toB: null, socket: "A", view: "A" };
const NONE: After = { server: "none", remoteFlag: false, toA: "refused", toB: "refused", socket: null, view: "refused" };

const desktopRows: Array<{ name: string; change: (w: World) => Promise<void>; after: After }> = [
  {
    name: "a connect to an address where nothing answers, while connected to A",
    change: (w) => w.p.act(() => w.p.flow().connectRemote("http://127.0.0.1:1")),
    after: CONNECTED_A,
  },
  {
    name: "A down, then back",
    change: async (w) => {
      await aGoesDown(w);
      await aComesBack(w);
    },
    after: CONNECTED_A,
  },
  {
    name: "A down, a connect to an address where nothing answers meanwhile, then A back",
    change: async (w) => {
      await aGoesDown(w);
      await w.p.act(() => w.p.flow().connectRemote("http://127.0.0.1:1"));
      await aComesBack(w);
    },
    after: CONNECTED_A,
  },
  {
    name: "a disconnect",
    change: (w) => w.p.act(() => w.p.flow().disconnect()),
    after: NONE,
  },
  {
    name: "a connect to B",
    change: (w) => w.p.act(() => w.p.flow().connectRemote(w.b.base)),
    after: { server: "B", remoteFlag: true, toA: null, toB: null, socket: "B", view: "B" },
  },
];

describe("the desktop connected to A (its login token stored), with the chat open", () => {
  it.each(desktopRows)("$name", async ({ change, after }) => {
    const a = await remote("A", TOKEN_OF_A);
    const b = await remote("B", null);
    const local = await startServer({ "GET /api/health": () => ({ json: { status: "ok" } }), "GET /api/skills": () => ({ json: { skills: [] } }) });
    cleanups.push(() => local.close());
    const p = await page("desktop", { brivok_access_token: TOKEN_OF_A, brivok_access_token_origin: new URL(a.base).origin }, local);
    const w: World = { a, b, local, p };
    await p.act(() => p.flow().connectRemote(a.base));
    expect(await observe(w, CONNECTED_A, 0)).toEqual(CONNECTED_A);

    const openedBefore = p.opened.length;
    await change(w);
    expect(await observe(w, after, openedBefore)).toEqual(after);
  });
});

describe("the heartbeat across a connect", () => {
  it("a new server starts its count afresh: one unanswered heartbeat right after connecting to B leaves B in use", async () => {
    const a = await remote("A", TOKEN_OF_A);
    const b = await remote("B", null);
    const local = await startServer({});
    cleanups.push(() => local.close());
    const p = await page("desktop", {}, local);
    const w: World = { a, b, local, p };
    await p.act(() => p.flow().connectRemote(a.base));
    // A's outage: five failed heartbeats, the top bar offers 连接服务.
    await aGoesDown(w);
    await p.act(() => p.flow().connectRemote(b.base));
    expect(p.store.appStore.get().serviceStatus?.running).toBe(true);
    // B does not answer one heartbeat (a busy machine): the top bar keeps 断开.
    await b.close();
    await p.act(() => p.ctl.heartbeatTick());
    expect({ running: p.store.appStore.get().serviceStatus?.running, state: p.store.appStore.get().heartbeatState }).toEqual({ running: true, state: "dead" });
  });
});

describe("the mobile shell logged in to its saved server A", () => {
  it("a log-out", async () => {
    const a = await remote("A", TOKEN_OF_A);
    const b = await remote("B", null);
    const local = await startServer({});
    cleanups.push(() => local.close());
    const saved = { id: "s1", name: "A", url: a.base, addedAt: 1 };
    const p = await page("mobile", {
      brivok_servers: JSON.stringify([saved]),
      brivok_active_server: "s1",
      brivok_access_token: TOKEN_OF_A,
      brivok_access_token_origin: new URL(a.base).origin,
    }, local);
    const w: World = { a, b, local, p };
    // The login check at start lets the page in; its answer renders inside the page's act().
    for (const end = Date.now() + 20_000; p.flow().gate !== "ok"; ) {
      if (Date.now() > end) throw new Error("timed out waiting for the login check");
      await p.act(() => new Promise((r) => setTimeout(r, 20)));
    }
    await p.act(() => Promise.resolve());
    expect(await observe(w, { ...CONNECTED_A, remoteFlag: false }, 0)).toEqual({ ...CONNECTED_A, remoteFlag: false });

    const openedBefore = p.opened.length;
    await p.act(() => p.flow().doLogout());
    expect(await observe(w, NONE, openedBefore)).toEqual(NONE);
  });
});

describe("after a disconnect from the running local backend (no service in use)", () => {
  /** A local backend that answers every route a view asks of it, and counts what arrives. */
  async function localBackend(): Promise<TestServer> {
    const ok: Route = () => ({ json: { status: "ok" } });
    const routes: Record<string, Route> = new Proxy({}, { get: () => ok, has: () => true }) as Record<string, Route>;
    const s = await startServer(routes);
    cleanups.push(() => s.close());
    return s;
  }

  it("every view's request is refused before it is sent, whatever the view checked, with the text of a service that does not run", async () => {
    const local = await localBackend();
    const p = await page("desktop", {}, local);
    // Joined to the running local backend, then 断开.
    await p.act(() => p.ctl.refreshStatus("local", local.base, true));
    expect(p.store.appStore.get().serviceStatus?.running).toBe(true);
    await p.act(() => p.flow().disconnect());
    local.hits.length = 0;

    // Each view's own client code, addressed to the local backend as the page would address it,
    // and told the service runs (the view's own check passes).
    const { backendClient } = await import("../service/viewBackend");
    const { savingUnder } = await import("../service/viewClient");
    const { BackendApi, apiFetch, backendJson, backendRequest, boundToConnection, jsonBody } = p.backend;
    const { loadInstalled, saveEnabled, skillsFile } = await import("../views/skills/skills");
    const { loadServers, connectServer } = await import("../views/mcp/mcp");
    const { loadTasks, toggleTask } = await import("../views/scheduler/scheduler");
    const { loadMemories, batchDelete } = await import("../views/memory/memory");
    const { listFiles, readFile } = await import("../views/agent/identity");
    const { listProfiles, deleteProfile } = await import("../views/agentManager/agentManager");
    const { loadChannels, loadSessions } = await import("../views/im_sessions/imSessions");
    const { loadStats } = await import("../views/tokenStats/tokenStats");
    const { loadTopology } = await import("../views/dashboard/topology");
    const { orgApi } = await import("../views/org/api");
    const { makeRequest } = await import("../views/org/OrgEditorHost");
    const { toggleMultiAgent } = await import("../service/nav");
    const b = local.base;
    const running = { serviceRunning: true, isDesktop: true, dataMode: "local" as const, workspaceId: "default", venvDir: "/v", apiBaseUrl: b };
    const noInvoke = (async () => Promise.reject(new Error("no program command"))) as never;
    const skillsDeps = { client: backendClient(b), invoke: noInvoke, getOutsideJson: async () => ({}) };
    // The IM bots section's requests, as its list, its profile list and its editor's save make them.
    const botRequest = boundToConnection(apiFetch);
    // Each row: the request, and what the view gets back: the door's text, or (`own`) what the
    // view makes of a failed request itself.
    const REQUESTS: Array<[string, () => Promise<unknown>, string?]> = [
      ["IM bots: the bot list", () => backendJson(`${b}/api/agents/bots`, {}, botRequest)],
      ["IM bots: the agent profiles", () => backendJson(`${b}/api/agents/profiles`, {}, botRequest)],
      ["IM bots: 保存 of a bot", () => backendJson(`${b}/api/agents/bots/a-bot`, jsonBody("PUT", { credentials: { token: "t" } }), botRequest)],
      // The local backend's skills are then read through the program (here: no program).
      ["skills", () => loadInstalled(skillsDeps, running), "no program command"],
      ["skills: save", () => saveEnabled(skillsDeps, running, skillsFile([{ skill_id: "x", name: "x" }], { x: true }), null)],
      ["MCP", () => loadServers(backendClient(b))],
      ["MCP: connect", () => connectServer(savingUnder(backendClient(b), null), "m").then((o) => (o.ok ? o : Promise.reject(new Error(o.text))))],
      ["scheduler", () => loadTasks(backendClient(b))],
      ["scheduler: toggle", () => toggleTask(backendClient(b), "t1")],
      ["memory", () => loadMemories(backendClient(b), "", "")],
      ["memory: batch delete", () => batchDelete(backendClient(b), ["m1"])],
      ["identity files", () => listFiles(new BackendApi(b))],
      ["identity file text", () => readFile(new BackendApi(b), "SOUL.md")],
      ["agents", () => listProfiles({ base: b, request: backendRequest })],
      ["agents: delete", () => deleteProfile({ base: b, request: boundToConnection(backendRequest) }, "a1")],
      ["IM channels", () => loadChannels(backendClient(b))],
      ["IM sessions", () => loadSessions(backendClient(b), "telegram")],
      // Each part shows what its own request returned: all of them nothing.
      ["token statistics", () => loadStats({ base: b, request: backendRequest }, "1d"), "answered"],
      ["agent dashboard", () => loadTopology(b, backendRequest)],
      ["organisations", () => orgApi(makeRequest(b)).list()],
      ["chat history", () => apiFetch(`${b}/api/sessions/c1/history`)],
      ["LLM endpoints", () => new BackendApi(b).configEndpoints()],
      ["settings (.env)", () => new BackendApi(b).configEnv()],
    ];
    const { t } = await import("../i18n");
    const outcomes: Array<[string, string[], boolean]> = [];
    const wanted: Array<[string, string[], boolean]> = [];
    for (const [name, run, own] of REQUESTS) {
      const e = await run().then(() => null, (x: unknown) => x);
      const text = e instanceof Error ? e.message : "answered";
      outcomes.push([name, local.hits.splice(0), text.includes(own ?? t("views.serviceDown"))]);
      wanted.push([name, [], true]);
    }
    expect(outcomes).toEqual(wanted);
    // The sidebar's multi-agent switch: logged as a failure, nothing sent.
    await toggleMultiAgent(p.store.appStore, p.ctl.api.at(b), true);
    expect(local.hits).toEqual([]);
  });

  it("the IM bots section asks nothing and says the service does not run", async () => {
    const local = await localBackend();
    const p = await page("desktop", {}, local);
    await p.act(() => p.ctl.refreshStatus("local", local.base, true));
    await p.act(() => p.flow().disconnect());
    local.hits.length = 0;
    const React = await import("react");
    const { createRoot } = await import("react-dom/client");
    const { BotManager } = await import("../views/im/BotManager");
    const { t } = await import("../i18n");
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await p.act(() =>
      root.render(React.createElement(BotManager, { apiBase: local.base, apiBaseUrl: local.base, multiAgentEnabled: false, venvDir: "", onRequestRestart: async () => {} })),
    );
    cleanups.push(() => p.act(() => root.unmount()));
    await until("the section's text", () => host.textContent?.includes(t("views.serviceDown")));
    expect(host.querySelector("#im-bot-create")).toBeNull();
    expect(local.hits).toEqual([]);
  });
});

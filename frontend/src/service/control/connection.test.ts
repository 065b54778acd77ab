// The desktop page between a remote service and the local backend, on loopback servers: local mode
// never addresses the remote (nor sends it to the local backend's draft), leaving the remote returns
// to a whole local state, and switching to local never sends the remote's token to the local backend.
import type { IncomingMessage } from "node:http";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemStorage } from "../testStorage";
import { deadBase, startServer, type TestServer } from "../testServer";
import { recordingNotifier } from "./testHarness";

const REMOTE_VERSION = "9.9.9-remote";
const LOCAL_VERSION = "1.26.8";

let servers: TestServer[] = [];
afterEach(async () => {
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
  for (const k of ["window", "localStorage", "location"]) delete (globalThis as Record<string, unknown>)[k];
});

/** The remote service: healthy, with a secret in its `.env`; its login check refuses. */
async function remoteServer() {
  const s = await startServer({
    "GET /api/health": () => ({ json: { status: "ok", version: REMOTE_VERSION } }),
    "GET /api/config/env": () => ({ json: { env: { REMOTE_SECRET: "remote-secret" } } }),
    "GET /api/auth/check": () => ({ status: 401, json: { detail: "not authenticated" } }),
  });
  servers.push(s);
  return s;
}

/** The local backend; it knows no bearer token, so one sent to it is refused with 401 and recorded. */
async function localServer() {
  const bearers: string[] = [];
  const guard = (answer: { status?: number; json?: unknown }) => (req: IncomingMessage) => {
    const auth = req.headers.authorization;
    if (auth) {
      bearers.push(auth);
      return { status: 401, json: { detail: "invalid token" } };
    }
    return answer;
  };
  const s = await startServer({
    "GET /api/health": guard({ json: { status: "ok", version: LOCAL_VERSION, pid: 77 } }),
    "GET /api/config/env": guard({ json: { env: { LOCAL_KEY: "local" } } }),
    "POST /api/health/check": guard({ json: { results: [] } }),
    "GET /api/config/endpoints": guard({ json: { endpoints: [] } }),
    "GET /api/skills": guard({ json: { skills: [] } }),
    "GET /api/im/channels": guard({ json: { channels: [] } }),
  });
  servers.push(s);
  return { server: s, bearers };
}

/** The page's modules as the desktop window loads them, with `stored` in the page's storage. */
async function desktopPage(stored: Record<string, string> = {}) {
  vi.resetModules();
  const storage = new MemStorage();
  for (const [k, v] of Object.entries(stored)) storage.setItem(k, v);
  const events: string[] = [];
  const w = {
    __BRIVOK__: {},
    location: { hostname: "brivok.localhost", origin: "http://brivok.localhost" },
    navigator: { userAgent: "X", maxTouchPoints: 0 },
    dispatchEvent: (e: Event) => void events.push(e.type),
  };
  (globalThis as Record<string, unknown>).window = w;
  (globalThis as Record<string, unknown>).localStorage = storage;
  (globalThis as Record<string, unknown>).location = w.location;
  const backend = await import("../backend");
  const store = await import("../store");
  const control = await import("./index");
  return { backend, store, control, events, storage };
}

type Page = Awaited<ReturnType<typeof desktopPage>>;

/** A controller as the page builds it (requests through the page's request wrapper). */
function controllerOf(page: Page, localBase: string, st = page.store.appStore, localRunning = true) {
  const calls: string[] = [];
  const ctl = new page.control.ServiceController(
    {
      isDesktop: true,
      invoke: (async (name: string) => {
        calls.push(name);
        if (name === "brivok_service_start" || name === "brivok_service_status") return { running: localRunning, pid: localRunning ? 77 : null, pidFile: "/r/run/p" };
        throw `command ${name} is not available in this build`;
      }) as never,
      send: page.backend.backendRequest,
      sleep: async () => {},
      now: () => 0,
      notify: recordingNotifier().notify,
      relaunch: async () => {},
      origin: "http://brivok.localhost",
    },
    st,
  );
  ctl.localBase = localBase;
  return { ctl, calls };
}

const REMOTE_HITS = (r: TestServer) => r.hits.filter((h) => h !== "GET /api/auth/check");

describe("a remote address left in storage, the page in local mode", () => {
  const cases = [
    { name: "local backend stopped", localUp: false },
    { name: "local backend running", localUp: true },
  ];
  it.each(cases)("$name: the forced refresh addresses only the local backend", async ({ localUp }) => {
    const remote = await remoteServer();
    const local = localUp ? (await localServer()).server.base : await deadBase();
    const page = await desktopPage({ brivok_apiBaseUrl: remote.base });
    const { ctl } = controllerOf(page, local, page.store.appStore, localUp);
    const st = page.store.appStore;
    st.set({ currentWorkspaceId: "default", platformInfo: { os: "linux", arch: "x86_64", homeDir: "/h", brivokRootDir: "/h/.brivok" } as never });
    expect(ctl.dataMode()).toBe("local");

    // "open_status" and the top bar's refresh: a forced refresh of the current mode and base.
    await ctl.refreshStatus(undefined, undefined, true);
    await ctl.heartbeatTick();

    expect(REMOTE_HITS(remote)).toEqual([]);
    expect(st.get().backendVersion).toBe(localUp ? LOCAL_VERSION : null);
    expect(st.get().serviceStatus?.running).toBe(localUp);
    expect(st.get().envDraft.REMOTE_SECRET).toBeUndefined();
    // The stored address only fills the connect dialog.
    expect(page.backend.currentRecord().base).not.toBe(remote.base);
    expect(page.backend.rememberedRemoteBase()).toBe(remote.base);
  });
});

describe("leaving a remote service", () => {
  it("leaves nothing of the remote: no service in use, local mode, no remote flag, draft or version", async () => {
    const remote = await remoteServer();
    const { server: local, bearers } = await localServer();
    const page = await desktopPage({ brivok_apiBaseUrl: remote.base, brivok_access_token: "remote-token" });
    const { ctl } = controllerOf(page, local.base);
    const st = page.store.appStore;
    st.set({ currentWorkspaceId: "default" });
    // A remote session that expired: the login screen is up over the remote's state.
    page.backend.changeConnection({ kind: "remote", address: remote.base });
    st.set({ serviceStatus: { running: true, pid: null, pidFile: "" }, backendVersion: REMOTE_VERSION });
    st.set((s) => page.store.loadDraftPatch(s, { REMOTE_SECRET: "remote-secret" }, page.store.REMOTE_ID));

    await ctl.disconnect();

    const s = st.get();
    expect({ kind: page.backend.currentRecord().kind, mode: ctl.dataMode(), flag: page.backend.isDesktopRemoteMode() }).toEqual({ kind: "none", mode: "local", flag: false });
    expect(s.envDraft.REMOTE_SECRET).toBeUndefined();
    expect(s.backendVersion).toBeNull();
    // Joining the local backend reads its state; every request goes to it, without the remote's token.
    st.set({ conflict: { pid: 77, version: "unknown", workspaceId: "default" } });
    await ctl.conflictConnect();
    expect(st.get().envDraft.REMOTE_SECRET).toBeUndefined();
    expect(st.get().envDraft.LOCAL_KEY).toBe("local");
    expect(st.get().backendVersion).toBe(LOCAL_VERSION);
    await ctl.refreshStatus(undefined, undefined, true);
    expect(REMOTE_HITS(remote)).toEqual([]);
    expect(bearers).toEqual([]);
  });
});

describe("a disconnect while the local backend runs", () => {
  type Ctl = InstanceType<Page["control"]["ServiceController"]>;
  // What re-judges the service on its own: none of them takes the local backend up again.
  const observers: Array<{ name: string; run: (ctl: Ctl) => Promise<unknown> }> = [
    { name: "a heartbeat", run: (ctl) => ctl.heartbeatTick() },
    { name: "the top bar's refresh (forced)", run: (ctl) => ctl.refreshStatus(undefined, undefined, true) },
    { name: "a plain refresh", run: (ctl) => ctl.refreshStatus() },
    { name: "a refresh of the local base", run: (ctl) => ctl.refreshStatus("local", ctl.localBase, true) },
  ];
  // What the user chooses to use the service with: each takes it up again.
  const choices: Array<{ name: string; run: (ctl: Ctl) => Promise<unknown> }> = [
    {
      name: "the conflict dialog's connect",
      run: async (ctl) => {
        ctl.store.set({ conflict: { pid: 77, version: "unknown", workspaceId: "default" } });
        await ctl.conflictConnect();
      },
    },
    { name: "starting the local service", run: (ctl) => ctl.doStartLocalService("default") },
  ];

  async function disconnected() {
    const { server: local } = await localServer();
    const page = await desktopPage();
    const { ctl } = controllerOf(page, local.base);
    const st = page.store.appStore;
    st.set({ currentWorkspaceId: "default", platformInfo: { os: "linux", arch: "x86_64", homeDir: "/h", brivokRootDir: "/h/.brivok" } as never });
    ctl.joinLocal();
    await ctl.refreshStatus("local", local.base, true);
    expect(st.get().serviceStatus?.running).toBe(true);
    await ctl.disconnect();
    return { ctl, st, page };
  }

  it.each(observers)("$name leaves the page with no service in use, so the connect dialog stays reachable", async ({ run }) => {
    const { ctl, st, page } = await disconnected();
    await run(ctl);
    await run(ctl);
    expect(st.get().serviceStatus?.running).toBe(false);
    expect(st.get().backendVersion).toBeNull();
    expect(page.store.connectionOf(st.get(), true).shouldUseHttpApi).toBe(false);
  });

  it.each(choices)("$name takes the local backend up again, and a heartbeat keeps it", async ({ run }) => {
    const { ctl, st } = await disconnected();
    await run(ctl);
    expect(st.get().serviceStatus?.running).toBe(true);
    await ctl.heartbeatTick();
    await ctl.refreshStatus(undefined, undefined, true);
    expect(st.get().serviceStatus?.running).toBe(true);
    expect(st.get().backendVersion).toBe(LOCAL_VERSION);
  });
});

describe("switching to the local service while the remote flag is set", () => {
  const cases: Array<{ name: string; run: (ctl: InstanceType<Page["control"]["ServiceController"]>) => Promise<unknown> }> = [
    {
      name: "the conflict dialog's connect",
      run: async (ctl) => {
        ctl.store.set({ conflict: { pid: 77, version: "unknown", workspaceId: "default" } });
        await ctl.conflictConnect();
      },
    },
    { name: "starting the local service", run: (ctl) => ctl.doStartLocalService("default") },
  ];
  it.each(cases)("$name: no token reaches the local backend and no login screen opens", async ({ run }) => {
    const { server: local, bearers } = await localServer();
    const page = await desktopPage({ brivok_access_token: "remote-token" });
    const st = new page.store.Store(page.store.initialServiceState());
    const { ctl } = controllerOf(page, local.base, st);
    page.backend.changeConnection({ kind: "remote", address: "http://remote.invalid" });

    await run(ctl);

    expect(page.backend.isDesktopRemoteMode()).toBe(false);
    expect(bearers).toEqual([]);
    expect(page.events).not.toContain(page.backend.AUTH_EXPIRED_EVENT);
    expect({ kind: page.backend.currentRecord().kind, mode: ctl.dataMode(), base: ctl.httpApiBase() }).toEqual({ kind: "local", mode: "local", base: local.base });
    expect(st.get()).toMatchObject({ backendVersion: LOCAL_VERSION });
  });
});

describe("a connect waiting for the remote's login", () => {
  it("changes nothing: the page stays local, and no token may go to the local backend or the remote", async () => {
    const remote = await startServer({
      "GET /api/health": () => ({ json: { status: "ok", version: REMOTE_VERSION } }),
      "GET /api/auth/check": (req) => ({ json: { authenticated: false, seen: req.headers.authorization ?? null } }),
    });
    servers.push(remote);
    const page = await desktopPage({ brivok_access_token: "remote-token", brivok_access_token_origin: new URL(remote.base).origin });
    const { ctl } = controllerOf(page, page.backend.LOCAL_BASE);
    const before = page.backend.currentRecord();
    // The remote's auth check refuses: its login screen is up, the page still where it was.
    expect(await ctl.connectRemote(remote.base)).toMatchObject({ kind: "login", url: remote.base });
    expect(page.backend.currentRecord()).toBe(before);
    expect(page.backend.isDesktopRemoteMode()).toBe(false);
    expect(page.backend.getAccessToken()).toBeNull();
    expect(page.backend.isBackendUrl(`${page.backend.LOCAL_BASE}/api/health`)).toBe(true);
    expect(remote.hits).toEqual(["GET /api/health", "GET /api/auth/check"]);
  });
});

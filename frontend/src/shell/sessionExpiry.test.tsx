// @vitest-environment happy-dom
// A session's end belongs to the server that ended it, and the user's last choice wins. On real
// loopback servers, with the page's own connection flow, connect dialog and login screens: a
// server refuses a view's read that it held (a 401) or a refresh, from the connection in use, from
// one the user left, or for a token already replaced, while nothing, a connect, a connect's login
// screen or the connect dialog stands. And a start of the local backend that answers only once
// the user has moved on.
import type { IncomingMessage } from "node:http";
import { describe, expect, it, vi } from "vitest";
import { loopbackFetch, startServer, type Route, type TestServer } from "../service/testServer";
import { until } from "../service/testWait";
import { cleanupsAfterEach, holdable, loadConnectionPage, trackRuns } from "./testConnectionPage";

vi.setConfig({ testTimeout: 60_000 });
// React renders on its own schedule here: the held answers arrive while the test waits for states.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;

const cleanups = cleanupsAfterEach();

const bearer = (req: IncomingMessage) => (req.headers.authorization ?? "").replace(/^Bearer /, "");

/**
 * A remote backend. With a password, it lets in the tokens it issued (a login gives the next one
 * of `tokens`) until its sessions end; without one, it lets in every page. Its memory read can be
 * held (`holdRead`), and its health (`health`).
 */
interface Remote extends TestServer {
  name: string;
  endSessions(): void;
  /** From now on it wants a login (none it let in before counts). */
  wantLogin(password: string): void;
  /** Holds the next memory read until the release; it answers as the sessions stand then. */
  holdRead(): () => void;
  /** What it was asked with no token (health and the login routes aside). */
  askedWithoutToken(): string[];
}

async function remote(
  name: string,
  o: { password?: string; tokens?: string[]; health?: Promise<number> } = {},
): Promise<Remote> {
  const valid = new Set<string>();
  const issue = [...(o.tokens ?? [])];
  let held: Promise<void> | null = null;
  const bare: string[] = [];
  const lets = (req: IncomingMessage) => !o.password || valid.has(bearer(req));
  const note = (req: IncomingMessage, key: string) => void (!bearer(req) && bare.push(key));
  const routes: Record<string, Route> = {
    "GET /api/health": async () => {
      const status = o.health ? await o.health : 200;
      return status === 200 ? { json: { status: "ok", version: `${name}-1.0` } } : { status, json: { detail: "starting" } };
    },
    "GET /api/auth/check": (req) => ({ json: { authenticated: lets(req) } }),
    "POST /api/auth/login": (_req, body) => {
      if (new URLSearchParams(body).get("password") !== o.password || !issue.length) return { status: 401, json: { detail: "Invalid password" } };
      const token = issue.shift()!;
      valid.add(token);
      return { json: { access_token: token } };
    },
    "GET /api/memories": async (req) => {
      note(req, "GET /api/memories");
      const g = held;
      held = null;
      if (g) await g;
      return lets(req) ? { json: { memories: [] } } : { status: 401, json: { detail: "Not authenticated" } };
    },
  };
  const s = await startServer(new Proxy(routes, {
    get: (r, k: string) => r[k] ?? ((req: IncomingMessage) => (note(req, k), lets(req) ? { json: {} } : { status: 401, json: { detail: "Not authenticated" } })),
    has: () => true,
  }));
  cleanups.push(() => s.close());
  return Object.assign(s, {
    name,
    endSessions: () => valid.clear(),
    wantLogin: (password: string) => void (o.password = password),
    holdRead: () => {
      const h = holdable();
      held = h.gate;
      return h.release;
    },
    askedWithoutToken: () => bare,
  });
}

// ---- the desktop page ----------------------------------------------------------------------

async function desktopPage(local: TestServer, answers: Record<string, unknown> = {}) {
  (window as unknown as Record<string, unknown>).__BRIVOK__ = {
    windowLabel: "main",
    events: new Map(),
    invoke: async (n: string) => Promise.reject(`${n} is not available here`),
  };
  // The program carries the page's loopback requests; `got` lists each answer once it is in the page's hands.
  const got: string[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    const r = await loopbackFetch(url, init);
    got.push(`${(init.method ?? "GET").toUpperCase()} ${new URL(url).origin}${new URL(url).pathname}`);
    return r;
  });
  const toasts: string[] = [];
  const { React, backend, store, ctl, env, useConnectionFlow, mount } = await loadConnectionPage({ desktop: true, local, toasts, answers });
  // What the page runs on its own after a choice (a move's refresh, its endpoint check): the case
  // ends only once all of it is done.
  const idle = trackRuns(ctl, ["remoteConnected", "disconnect", "refreshStatus", "probeEndpointHealth", "doStartLocalService"]);
  cleanups.push(idle);
  const { ConnectDialog, LoginOverlay } = await import("./Connection");
  const { t, setLanguage } = await import("../i18n");
  setLanguage("zh");

  const confirms: Array<Promise<unknown>> = [];
  let flow!: ReturnType<typeof useConnectionFlow>;
  // The page as the root draws it: a connect's login screen and an ended session's over it.
  function Probe() {
    flow = useConnectionFlow(ctl, env, async () => {});
    const f = flow;
    const h = React.createElement;
    return h(React.Fragment, null,
      h("div", { id: "page" }, "page"),
      f.connectOpen && h(ConnectDialog, {
        initial: "", connectingTo: f.connectingTo, onConfirm: (u: string) => void confirms.push(f.connectRemote(u)), onCancel: f.cancelConnect,
      }),
      f.loginShown && h(LoginOverlay, {
        key: f.remoteLoginAttempt?.id ?? "expired", apiBaseUrl: f.remoteLoginUrl ?? "", attempt: f.remoteLoginFor, onLoginSuccess: f.remoteLoggedIn,
        onSwitchServer: f.leaveRemoteLogin,
      }));
  }
  mount(Probe, cleanups);
  await until("the page", () => flow !== undefined);
  return { backend, store, ctl, t, got, toasts, confirms, idle, flow: () => flow };
}

type Desktop = Awaited<ReturnType<typeof desktopPage>>;

const loginForm = () => document.querySelector<HTMLFormElement>("form.login");
const setValue = (el: HTMLInputElement, v: string) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};

/** 连接服务 (unless the dialog is open), the address typed, 连接. */
async function confirm(p: Desktop, address: string): Promise<void> {
  if (!p.flow().connectOpen) p.flow().setConnectOpen(true);
  await until("the connect dialog", () => document.querySelector("#connect-dialog input"));
  const input = () => document.querySelector<HTMLInputElement>("#connect-dialog input")!;
  if (input().value !== address) setValue(input(), address);
  await until("the address typed", () => input().value === address);
  document.querySelector<HTMLButtonElement>("#connect-dialog button.btn.primary")!.click();
}

/** The connect dialog's 取消. */
function cancel(): void {
  [...document.querySelectorAll<HTMLButtonElement>("#connect-dialog .dialog-foot button")].find((x) => !x.classList.contains("primary"))!.click();
}

/** The password typed into the login screen that shows, and 登录. */
async function logIn(password: string): Promise<void> {
  await until("a login screen", () => loginForm());
  setValue(loginForm()!.querySelector("input[type=password]")!, password);
  await until("the password typed", () => !loginForm()!.querySelector<HTMLButtonElement>("button[type=submit]")!.disabled);
  loginForm()!.querySelector<HTMLButtonElement>("button[type=submit]")!.click();
}

/** The login screen's 切换服务器. */
function leaveLogin(p: Desktop): void {
  [...loginForm()!.querySelectorAll<HTMLButtonElement>("button.link")].find((x) => x.textContent === p.t("login.switchServer"))!.click();
}

const PASSWORD = { A: "pw-a", B: "pw-b", C: "pw-c" };

/** What the page shows and holds. */
interface Seen {
  /** The connection's server by name, or "none". */
  server: string;
  /** The login screen that shows over the page: "{server} expired" (the session's) or "{server} connect" (a connect's). */
  login: string | null;
  /** The stored token and its issuer, by name. */
  token: string | null;
  issuer: string | null;
  /** Whether the connect dialog is open. */
  dialog: boolean;
}

interface World {
  p: Desktop;
  servers: Remote[];
}

function nameOf(w: World, url: string | null): string | null {
  if (url === null) return null;
  if (url === "none" || url === "local") return url;
  const o = new URL(url).origin;
  return w.servers.find((s) => new URL(s.base).origin === o)?.name ?? url;
}

function seen(w: World): Seen {
  const f = w.p.flow();
  const form = loginForm();
  return {
    server: nameOf(w, w.p.backend.currentStamp().server)!,
    login: form ? `${nameOf(w, f.remoteLoginUrl)} ${!document.querySelector("#page") ? "?" : f.remoteLoginExpired ? "expired" : "connect"}` : null,
    token: localStorage.getItem("brivok_access_token"),
    issuer: nameOf(w, localStorage.getItem("brivok_access_token_origin")),
    dialog: document.querySelector("#connect-dialog") !== null,
  };
}

/** Until the page shows `want` (or a while has passed): what it shows then. */
async function settle(w: World, want: Seen): Promise<Seen> {
  await until("the state", () => JSON.stringify(seen(w)) === JSON.stringify(want), 15_000).catch(() => {});
  return seen(w);
}

type Origin = "in use" | "left" | "replaced" | "in use, no token";
type Stand = "nothing" | "attempt" | "login" | "dialog";
/** How what stood ends: it moves the page, or ends without moving. */
type End = "none" | "moves" | "cancel" | "fails" | "leave";

interface Row {
  origin: Origin;
  stand: Stand;
  end: End;
  /** Right after the refusal arrived, and after what stood ended. */
  at: Seen;
  after: Seen;
}

const see = (server: string, login: string | null, token: string | null, issuer: string | null, dialog = false): Seen => ({ server, login, token, issuer, dialog });

const ROWS: Row[] = [
  // A view's read on A refused: the session of the connection in use ends.
  { origin: "in use", stand: "nothing", end: "none", at: see("A", "A expired", null, null), after: see("A", "A expired", null, null) },
  { origin: "in use", stand: "attempt", end: "moves", at: see("A", null, null, null, true), after: see("B", null, null, null) },
  { origin: "in use", stand: "attempt", end: "cancel", at: see("A", null, null, null, true), after: see("A", "A expired", null, null) },
  { origin: "in use", stand: "attempt", end: "fails", at: see("A", null, null, null, true), after: see("A", "A expired", null, null) },
  { origin: "in use", stand: "login", end: "moves", at: see("A", "B connect", null, null), after: see("B", null, "token-b", "B") },
  { origin: "in use", stand: "login", end: "leave", at: see("A", "B connect", null, null), after: see("A", "A expired", null, null) },
  { origin: "in use", stand: "dialog", end: "none", at: see("A", "A expired", null, null), after: see("A", "A expired", null, null) },
  // A server that starts wanting a login refuses a read that carried no token.
  { origin: "in use, no token", stand: "nothing", end: "none", at: see("A", "A expired", null, null), after: see("A", "A expired", null, null) },
  { origin: "in use, no token", stand: "login", end: "leave", at: see("A", "B connect", null, null), after: see("A", "A expired", null, null) },
  // A's refusal arrives after 断开 and a login to B: the page stays on B with B's token.
  { origin: "left", stand: "nothing", end: "none", at: see("B", null, "token-b", "B"), after: see("B", null, "token-b", "B") },
  { origin: "left", stand: "attempt", end: "cancel", at: see("B", null, "token-b", "B", true), after: see("B", null, "token-b", "B") },
  { origin: "left", stand: "attempt", end: "moves", at: see("B", null, "token-b", "B", true), after: see("C", null, "token-b", "B") },
  { origin: "left", stand: "login", end: "leave", at: see("B", "C connect", "token-b", "B"), after: see("B", null, "token-b", "B") },
  { origin: "left", stand: "dialog", end: "cancel", at: see("B", null, "token-b", "B", true), after: see("B", null, "token-b", "B") },
  // A's refusal of its first token arrives after a new login to A.
  { origin: "replaced", stand: "nothing", end: "none", at: see("A", null, "token-a2", "A"), after: see("A", null, "token-a2", "A") },
  { origin: "replaced", stand: "attempt", end: "cancel", at: see("A", null, "token-a2", "A", true), after: see("A", null, "token-a2", "A") },
  { origin: "replaced", stand: "login", end: "leave", at: see("A", "B connect", "token-a2", "A"), after: see("A", null, "token-a2", "A") },
  { origin: "replaced", stand: "dialog", end: "cancel", at: see("A", null, "token-a2", "A", true), after: see("A", null, "token-a2", "A") },
];

describe("a 401 of a view's read on A, whose sessions ended (the desktop on A, logged in)", () => {
  it.each(ROWS.map((r) => ({ ...r, name: `${r.origin}, ${r.stand} standing${r.end === "none" ? "" : `, which then ${r.end === "moves" ? "moves the page" : r.end === "cancel" ? "is cancelled" : r.end === "fails" ? "fails" : "is left"}`}` })))(
    "$name",
    async ({ origin, stand, end, at, after }) => {
      // The target of what stands: B from A, C from B (after A was left).
      const target = origin === "left" ? "C" : "B";
      const wantsLogin = stand === "login";
      const health = holdable();
      let healthStatus = 200;
      const healthHeld = health.gate.then(() => healthStatus);
      const a = await remote("A", origin === "in use, no token" ? {} : { password: PASSWORD.A, tokens: ["token-a1", "token-a2"] });
      const b = await remote("B", origin === "left" ? { password: PASSWORD.B, tokens: ["token-b"] } : {
        ...(wantsLogin ? { password: PASSWORD.B, tokens: ["token-b"] } : {}),
        ...(stand === "attempt" ? { health: healthHeld } : {}),
      });
      const c = await remote("C", {
        ...(wantsLogin ? { password: PASSWORD.C, tokens: ["token-c"] } : {}),
        ...(stand === "attempt" ? { health: healthHeld } : {}),
      });
      const local = await startServer({ "GET /api/health": () => ({ json: { status: "ok" } }) });
      cleanups.push(() => local.close());
      cleanups.push(() => health.release());
      const p = await desktopPage(local);
      const w: World = { p, servers: [a, b, c] };
      const to = { A: a, B: b, C: c }[target]!;

      // On A, logged in with its first token (none for the server that wants no login yet).
      if (origin === "in use, no token") await p.flow().connectRemote(a.base);
      else {
        await confirm(p, a.base);
        await logIn(PASSWORD.A);
      }
      await until("the page on A", () => p.backend.currentStamp().server === a.base && !loginForm());
      await Promise.all(p.confirms);
      // What the connect runs on its own (its refresh, its endpoint check) is done.
      await p.idle();

      // A view's read on A, held by A; A's sessions end (or A starts wanting a login).
      const release = a.holdRead();
      const read = p.backend.apiFetch(`${a.base}/api/memories`).then(
        () => "answered",
        (e) => (p.backend.isStale(e) ? "dropped" : e instanceof p.backend.HttpError ? `answered ${e.status}` : String(e)),
      );
      await until("A holding the read", () => a.hits.includes("GET /api/memories"));
      if (origin === "in use, no token") a.wantLogin(PASSWORD.A);
      a.endSessions();
      if (origin === "left") {
        // 断开, then a connect to B and its login.
        p.flow().disconnect();
        await until("no service in use", () => p.backend.currentStamp().server === "none");
        await confirm(p, b.base);
        await logIn(PASSWORD.B);
        await until("the page on B", () => p.backend.currentStamp().server === b.base && !loginForm());
      }
      if (origin === "replaced") {
        // Another read ends the session: A's login screen; A's password gives its second token.
        await p.backend.apiFetch(`${a.base}/api/memories`).catch(() => {});
        await until("A's login screen", () => seen(w).login === "A expired");
        await logIn(PASSWORD.A);
        await until("the page on A again", () => seen(w).login === null && seen(w).token === "token-a2");
      }

      // What stands when A's refusal arrives.
      if (stand === "attempt") {
        await confirm(p, to.base);
        await until(`${target} asked for its health`, () => to.hits.includes("GET /api/health"));
      } else if (stand === "login") {
        await confirm(p, to.base);
        await until(`${target}'s login screen`, () => document.querySelector("#login-overlay form.login"));
      } else if (stand === "dialog") {
        p.flow().setConnectOpen(true);
        await until("the connect dialog", () => document.querySelector("#connect-dialog input"));
      }

      release();
      // The view sees A's refusal while A is the connection in use; a read of a connection left is
      // dropped; one whose token a login on the same connection replaced is asked again with the new one.
      expect(await read).toBe(origin.startsWith("in use") ? "answered 401" : origin === "replaced" ? "answered" : "dropped");
      const bareBefore = a.askedWithoutToken().length;
      expect(await settle(w, at)).toEqual(at);
      // Meanwhile a view reads from the connection in use.
      await p.backend.apiFetch(`${p.ctl.httpApiBase()}/api/skills`).catch(() => {});

      // How what stood ends.
      if (end === "moves" && stand === "attempt") health.release();
      if (end === "fails") {
        healthStatus = 503;
        health.release();
      }
      if (end === "moves" && stand === "login") await logIn(target === "B" ? PASSWORD.B : PASSWORD.C);
      if (end === "cancel") cancel();
      if (end === "leave") leaveLogin(p);
      health.release();
      await Promise.all(p.confirms);
      expect(await settle(w, after)).toEqual(after);
      // Once its session ended, A was asked nothing without a token.
      expect(a.askedWithoutToken().slice(bareBefore)).toEqual([]);
    },
  );
});

// ---- the web page --------------------------------------------------------------------------

const b64 = (o: unknown) => btoa(JSON.stringify(o)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
/** A token good for a day (the page refreshes none before it asks). */
const jwt = (name: string) => `h.${b64({ sub: name, exp: Math.floor(Date.now() / 1000) + 86400 })}.s`;
const WEB = { t1: jwt("t1"), t2: jwt("t2"), t3: jwt("t3"), password: "pw-web" };

/**
 * The web page's own backend: it lets in the tokens it issued until their sessions end; its refresh
 * gives the next token while `refreshes` allows (then refuses), and can be held; its memory read
 * can be held.
 */
async function webBackend() {
  const valid = new Set([WEB.t1]);
  const issue = [WEB.t2, WEB.t3];
  const state = { refreshes: 0, refreshHeld: null as Promise<void> | null, readHeld: null as Promise<void> | null, refreshed: 0 };
  const lets = (req: IncomingMessage) => valid.has(bearer(req));
  const next = () => {
    const t = issue.shift()!;
    valid.add(t);
    return t;
  };
  const routes: Record<string, Route> = {
    "GET /api/auth/check": (req) => ({ json: { authenticated: lets(req) } }),
    "POST /api/auth/login": (_req, body) =>
      JSON.parse(body || "{}").password === WEB.password ? { json: { access_token: next() } } : { status: 401, json: { detail: "Invalid password" } },
    "POST /api/auth/logout": () => ({ json: {} }),
    "POST /api/auth/refresh": async () => {
      state.refreshed += 1;
      const g = state.refreshHeld;
      state.refreshHeld = null;
      if (g) await g;
      if (state.refreshes <= 0) return { status: 401, json: { detail: "Refresh token expired" } };
      state.refreshes -= 1;
      return { json: { access_token: next() } };
    },
    "GET /api/memories": async (req) => {
      const g = state.readHeld;
      state.readHeld = null;
      if (g) await g;
      return lets(req) ? { json: { memories: [] } } : { status: 401, json: { detail: "Not authenticated" } };
    },
  };
  const s = await startServer(new Proxy(routes, {
    get: (r, k: string) => r[k] ?? ((req: IncomingMessage) => (lets(req) ? { json: {} } : { status: 401, json: { detail: "Not authenticated" } })),
    has: () => true,
  }));
  cleanups.push(() => s.close());
  const hold = (key: "refreshHeld" | "readHeld") => {
    const h = holdable();
    state[key] = h.gate;
    return h.release;
  };
  return Object.assign(s, { state, endSessions: () => valid.clear(), holdRead: () => hold("readHeld"), holdRefresh: () => hold("refreshHeld") });
}

/** The web page, loaded from its backend at a host name that is not a loopback one (a login is needed). */
async function webPage(srv: TestServer) {
  const origin = `http://brivok.test:${new URL(srv.base).port}`;
  const before = location.href;
  (window as unknown as { happyDOM: { setURL(u: string): void } }).happyDOM.setURL(`${origin}/web/`);
  cleanups.push(() => (window as unknown as { happyDOM: { setURL(u: string): void } }).happyDOM.setURL(before));
  localStorage.setItem("brivok_access_token", WEB.t1);
  localStorage.setItem("brivok_access_token_origin", origin);
  // The browser's requests to the page's own origin reach the backend on its loopback port.
  vi.stubGlobal("fetch", (url: string, init?: RequestInit) => loopbackFetch(new URL(String(url), origin).toString().replace(origin, srv.base), init));
  const local = await startServer({});
  cleanups.push(() => local.close());
  const { React, backend, ctl, env, useConnectionFlow, mount } = await loadConnectionPage({ desktop: false, local });
  let probed = false;
  const idle = trackRuns(ctl, ["refreshStatus", "probeEndpointHealth"], (op) => {
    if (op === "probeEndpointHealth") probed = true;
  });
  cleanups.push(idle);
  const { LoginOverlay, LoginScreen } = await import("./Connection");
  let flow!: ReturnType<typeof useConnectionFlow>;
  // As the root draws it: the gate's login screen in place of the page; an ended session's over it.
  function Probe() {
    flow = useConnectionFlow(ctl, env, async () => {});
    const f = flow;
    const h = React.createElement;
    if (f.gate === "login")
      return h(LoginScreen, { apiBaseUrl: "", onLoginSuccess: () => { backend.installFetchInterceptor(); f.setGate("ok"); } });
    return h(React.Fragment, null,
      h("div", { id: "page" }, f.gate),
      f.loginShown && h(LoginOverlay, { key: "expired", apiBaseUrl: f.remoteLoginUrl ?? "", attempt: f.remoteLoginFor, onLoginSuccess: f.remoteLoggedIn }));
  }
  mount(Probe, cleanups);
  await until("the page let in", () => flow?.gate === "ok" && backend.currentStamp().server !== "none");
  // What the login loads on its own (the status refresh, its last step the endpoint check) is done.
  await until("the page's first refresh", () => probed);
  await idle();
  const seenWeb = () => ({
    gate: flow.gate,
    /** The login screen shows over the page. */
    over: !!document.querySelector("#page") && !!document.querySelector("form.login"),
    server: backend.currentStamp().server === "none" ? "none" : "own",
    token: ({ [WEB.t1]: "t1", [WEB.t2]: "t2", [WEB.t3]: "t3" } as Record<string, string>)[localStorage.getItem("brivok_access_token") ?? ""] ?? null,
  });
  return { backend, flow: () => flow, seen: seenWeb };
}

describe("the web page, logged in with its first token: a view's read refused", () => {
  type Web = Awaited<ReturnType<typeof webPage>>;
  type Srv = Awaited<ReturnType<typeof webBackend>>;
  const read = (p: Web) =>
    p.backend.apiFetch("/api/memories").then(
      () => "answered",
      (e) => (p.backend.isStale(e) ? "dropped" : e instanceof p.backend.HttpError ? `answered ${e.status}` : String(e)),
    );
  const rows: Array<{ name: string; run: (p: Web, s: Srv) => Promise<string>; want: { read: string; gate: string; over: boolean; server: string; token: string | null; refreshes: number } }> = [
    {
      name: "the connection in use, whose refresh is refused: its login over the page, the connection kept",
      run: async (p, s) => {
        const release = s.holdRead();
        const r = read(p);
        await until("the read held", () => s.hits.includes("GET /api/memories"));
        s.endSessions();
        release();
        return r;
      },
      // The view sees the refusal; the page stays on its server under the login screen.
      want: { read: "answered 401", gate: "ok", over: true, server: "own", token: null, refreshes: 1 },
    },
    {
      name: "a refused refresh of a connection left (a log-out and a new login meanwhile): nothing",
      run: async (p, s) => {
        const releaseRead = s.holdRead();
        const releaseRefresh = s.holdRefresh();
        const r = read(p);
        await until("the read held", () => s.hits.includes("GET /api/memories"));
        s.endSessions();
        releaseRead();
        await until("the refresh held", () => s.hits.includes("POST /api/auth/refresh"));
        // 退出登录, and a login again: the page's second token.
        await p.flow().doLogout();
        await logIn(WEB.password);
        await until("the page let in again", () => p.seen().gate === "ok" && p.seen().token === "t2");
        releaseRefresh();
        return r;
      },
      want: { read: "dropped", gate: "ok", over: false, server: "own", token: "t2", refreshes: 1 },
    },
    {
      name: "a 401 to a token that a refresh replaced meanwhile: asked again with the new one",
      run: async (p, s) => {
        const release = s.holdRead();
        const r = read(p);
        await until("the read held", () => s.hits.includes("GET /api/memories"));
        // The first token's session ends; another read's 401 refreshes it (once: the refresh cookie is single-use).
        s.endSessions();
        s.state.refreshes = 1;
        expect(await read(p)).toBe("answered");
        release();
        return r;
      },
      want: { read: "answered", gate: "ok", over: false, server: "own", token: "t2", refreshes: 1 },
    },
  ];
  it.each(rows)("$name", async ({ run, want }) => {
    const s = await webBackend();
    const p = await webPage(s);
    const got = await run(p, s);
    await until("the state", () => p.seen().gate === want.gate && p.seen().over === want.over && p.seen().server === want.server, 15_000).catch(() => {});
    expect({ read: got, ...p.seen(), refreshes: s.state.refreshed }).toEqual(want);
  });
});

// ---- a start of the local backend -----------------------------------------------------------

describe("a start of the local backend that answers only after 断开 and a connect to A", () => {
  it("leaves the page on A as it is: A's version, status and lists, no toast of the start, nothing more asked of the local backend", async () => {
    // The local backend: not answering "ok" when the start is pressed, then held until the test lets it answer.
    const up = holdable();
    let healthAsked = 0;
    const local = await startServer({
      "GET /api/health": async () => {
        healthAsked += 1;
        if (healthAsked === 1) return { status: 503, json: { detail: "starting" } };
        await up.gate;
        return { json: { status: "ok", version: "local-1.0" } };
      },
      "GET /api/config/env": () => ({ json: { env: { LOCAL_ONLY: "1" } } }),
      "GET /api/config/endpoints": () => ({ json: { endpoints: [{ name: "local-endpoint", model: "m" }] } }),
      "GET /api/skills": () => ({ json: { skills: [{ skill_id: "local-skill", name: "local-skill" }] } }),
      "GET /api/im/channels": () => ({ json: { channels: [{ channel: "local-im", status: "online" }] } }),
    });
    cleanups.push(() => local.close());
    cleanups.push(() => up.release());
    const a = await remote("A");
    const started = { running: true, pid: 4242, pidFile: "/run/brivok-default.pid" };
    const p = await desktopPage(local, { brivok_service_start: started, brivok_service_status: started });
    const starts: Array<Promise<unknown>> = [];

    // 启动服务, while the local backend does not answer yet.
    starts.push(p.ctl.startLocalServiceWithConflictCheck("default"));
    await until("the start waiting for the local backend", () => healthAsked >= 2);
    // 断开, then a connect to A.
    p.flow().disconnect();
    await until("no service in use", () => p.backend.currentStamp().server === "none");
    await p.flow().connectRemote(a.base);
    await until("the page on A", () => p.backend.currentStamp().server === a.base);
    // The local backend comes up.
    local.hits.length = 0;
    up.release();
    await Promise.all(starts);

    const s = p.store.appStore.get();
    expect({
      server: p.backend.currentStamp().server === a.base ? "A" : p.backend.currentStamp().server,
      version: s.backendVersion,
      status: s.serviceStatus,
      phase: s.servicePhase,
      endpoints: s.endpointSummary.map((e) => e.name),
      skills: s.skillSummary?.count ?? null,
      im: Object.keys(s.imHealth),
      draft: s.envDraft.LOCAL_ONLY ?? null,
      toasts: p.toasts,
      localAsked: local.hits.filter((h) => h !== "GET /api/health"),
    }).toEqual({
      server: "A",
      version: "A-1.0",
      status: { running: true, pid: null, pidFile: "" },
      phase: "idle",
      endpoints: [],
      skills: null,
      im: [],
      draft: null,
      // The connect's own toast only: none of the start ("已成功连接到服务").
      toasts: [p.t("connect.connected")],
      localAsked: [],
    });
  });
});

// @vitest-environment happy-dom
// A session's end belongs to the server that ended it, and the user's last choice wins. On real
// loopback servers, with the page's own connection flow, connect dialog and login screens: a
// server refuses a view's read that it held (a 401) or a refresh, from the connection in use, from
// one the user left, or for a token already replaced, while nothing, a connect, a connect's login
// screen or the connect dialog stands. And a start of the local backend that answers only once
// the user has moved on.
import type { IncomingMessage } from "node:http";
import { afterEach, describe, expect, it, vi } from "vitest";
import { loopbackFetch, startServer, type Route, type TestServer } from "../service/testServer";
import { until } from "../service/testWait";
import { loadConnectionPage } from "./testConnectionPage";

vi.setConfig({ testTimeout: 60_000 });
// React renders on its own schedule here: the held answers arrive while the test waits for states.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;

let cleanups: Array<() => unknown> = [];
afterEach(async () => {
  for (const c of cleanups.reverse()) await c();
  cleanups = [];
  vi.unstubAllGlobals();
  localStorage.clear();
  document.body.innerHTML = "";
  delete (window as unknown as Record<string, unknown>).__BRIVOK__;
});

/** An answer held until the test lets it go. */
function holdable() {
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  return { gate, release };
}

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
  const { React, createRoot, backend, store, ctl, env, useConnectionFlow } = await loadConnectionPage({ desktop: true, local, toasts, answers });
  // What the page runs on its own after a choice (a move's refresh, its endpoint check): the case
  // ends only once all of it is done.
  const running: Array<Promise<unknown>> = [];
  for (const op of ["remoteConnected", "disconnect", "refreshStatus", "probeEndpointHealth", "doStartLocalService"] as const) {
    const run = (ctl[op] as (...a: unknown[]) => Promise<unknown>).bind(ctl);
    (ctl as unknown as Record<string, unknown>)[op] = (...a: unknown[]) => {
      const pr = run(...a);
      running.push(pr.catch(() => {}));
      return pr;
    };
  }
  cleanups.push(async () => {
    while (running.length) await Promise.all(running.splice(0));
  });
  const { ConnectDialog, LoginOverlay, LoginScreen } = await import("./Connection");
  const { t, setLanguage } = await import("../i18n");
  setLanguage("zh");

  const confirms: Array<Promise<unknown>> = [];
  let flow!: ReturnType<typeof useConnectionFlow>;
  // The page as the root draws it: an ended session's login screen in place of the page, a
  // connect's over it.
  function Probe() {
    flow = useConnectionFlow(ctl, env, async () => {});
    const f = flow;
    const h = React.createElement;
    if (f.remoteLoginUrl && f.remoteLoginExpired)
      return h(LoginScreen, { apiBaseUrl: f.remoteLoginUrl, attempt: f.remoteLoginFor, onLoginSuccess: f.remoteLoggedIn, onSwitchServer: f.leaveRemoteLogin });
    return h(React.Fragment, null,
      h("div", { id: "page" }, "page"),
      f.connectOpen && h(ConnectDialog, {
        initial: "", connectingTo: f.connectingTo, onConfirm: (u: string) => void confirms.push(f.connectRemote(u)), onCancel: f.cancelConnect,
      }),
      f.remoteLoginUrl && h(LoginOverlay, {
        key: f.remoteLoginAttempt?.id, apiBaseUrl: f.remoteLoginUrl, attempt: f.remoteLoginFor, onLoginSuccess: f.remoteLoggedIn, onSwitchServer: f.leaveRemoteLogin,
      }));
  }
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  root.render(React.createElement(Probe));
  await until("the page", () => flow !== undefined);
  cleanups.push(() => root.unmount());
  return { backend, store, ctl, t, got, toasts, confirms, flow: () => flow };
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
  /** The login screen that shows: "{server} expired" (in place of the page) or "{server} connect" (over it). */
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
    login: form ? `${nameOf(w, f.remoteLoginUrl)} ${document.querySelector("#login-overlay") ? "connect" : document.querySelector("#page") ? "?" : "expired"}` : null,
    token: localStorage.getItem("brivok_access_token"),
    issuer: nameOf(w, localStorage.getItem("brivok_access_token_origin")),
    dialog: document.querySelector("#connect-dialog") !== null,
  };
}

/** Until the page shows `want` (or a while has passed): what it shows then. */
async function settle(w: World, want: Seen): Promise<Seen> {
  await until("the state", () => JSON.stringify(seen(w)) === JSON.stringify(want), 5_000).catch(() => {});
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
      // The view sees A's refusal only while A is the connection in use.
      expect(await read).toBe(origin.startsWith("in use") ? "answered 401" : "dropped");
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

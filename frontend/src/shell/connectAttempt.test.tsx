// @vitest-environment happy-dom
// A connect is one attempt, and the user's last choice wins. The desktop page is connected to A
// (A's token stored); the user tries S, whose health, login check or login is held on its way;
// a later choice of the user ends the attempt, before or after S's held answer arrives. Real
// loopback servers, the page's own connection flow, connect dialog and login screen.
import { describe, expect, it, vi } from "vitest";
import { loopbackFetch, startServer, type Route, type TestServer } from "../service/testServer";
import { until } from "../service/testWait";
import { cleanupsAfterEach, holdable, loadConnectionPage } from "./testConnectionPage";

vi.setConfig({ testTimeout: 60_000 });
// React renders on its own schedule here: the attempt's answers arrive while the test waits for states.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;

const TOKEN_OF_A = "token-of-a";
const TOKEN_OF_S = "token-of-s";
const PASSWORD_OF_S = "pw-of-s";

const cleanups = cleanupsAfterEach();

/** A remote that lets in a page carrying `token` (any page when null), and logs in with `password`. */
function remoteRoutes(token: string | null, password?: string): Record<string, Route> {
  return {
    "GET /api/health": () => ({ json: { status: "ok", version: "1.0" } }),
    "GET /api/auth/check": (req) => ({ json: { authenticated: token === null || req.headers.authorization === `Bearer ${token}` } }),
    "POST /api/auth/login": (_req, body) =>
      new URLSearchParams(body).get("password") === password
        ? { json: { access_token: token } }
        : { status: 401, json: { detail: "Invalid password" } },
  };
}

async function server(routes: Record<string, Route>): Promise<TestServer> {
  const s = await startServer(routes);
  cleanups.push(() => s.close());
  return s;
}

/** The desktop page's modules loaded afresh, its connection flow, connect dialog and login screen mounted as the root mounts them. */
async function page(local: TestServer) {
  (window as unknown as Record<string, unknown>).__BRIVOK__ = {
    windowLabel: "main",
    events: new Map(),
    invoke: async (n: string) => Promise.reject(`${n} is not available here`),
  };
  // The program carries the page's loopback requests; `got` lists each answer once it is in the page's hands.
  const got: string[] = [];
  let asking = 0;
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    asking++;
    try {
      const r = await loopbackFetch(url, init);
      got.push(`${(init.method ?? "GET").toUpperCase()} ${new URL(url).origin}${new URL(url).pathname}`);
      return r;
    } finally {
      asking--;
    }
  });
  // What the page still asks after the test (a refresh a connect started) is answered before the
  // servers close and the window's own fetch comes back.
  cleanups.push(() => until("the page's requests answered", () => asking === 0));
  const toasts: string[] = [];
  const { React, backend, ctl, env, useConnectionFlow, mount } = await loadConnectionPage({ desktop: true, local, toasts });
  const screens: Record<string, unknown> = await import("./Connection");
  const { t, setLanguage } = await import("../i18n");
  // The texts the user reads (the connect's own toasts tell apart from the local service's in Chinese only).
  setLanguage("zh");

  type Flow = ReturnType<typeof useConnectionFlow> & { cancelConnect?: () => void; connectingTo?: string | null };
  type Screen = (p: Record<string, unknown>) => React.ReactElement;
  // Every confirm's handling, to wait until each has run its course.
  const confirms: Array<Promise<unknown>> = [];
  const ConnectDialog = screens.ConnectDialog as Screen;
  const Login = (screens.LoginOverlay ?? screens.LoginScreen) as Screen;
  let flow!: Flow;
  function Probe() {
    flow = useConnectionFlow(ctl, env, async () => {}) as Flow;
    const f = flow;
    return React.createElement(React.Fragment, null,
      f.connectOpen && React.createElement(ConnectDialog, {
        initial: "", connectingTo: f.connectingTo, onConfirm: (u: string) => void confirms.push(f.connectRemote(u)),
        onCancel: f.cancelConnect ?? (() => f.setConnectOpen(false)),
      }),
      f.remoteLoginUrl && React.createElement(Login, {
        key: (f as { remoteLoginAttempt?: { id: number } }).remoteLoginAttempt?.id, apiBaseUrl: f.remoteLoginUrl,
        attempt: (f as { remoteLoginAttempt?: unknown }).remoteLoginAttempt, onLoginSuccess: f.remoteLoggedIn, onSwitchServer: f.leaveRemoteLogin,
      }));
  }
  mount(Probe, cleanups);
  await until("the page", () => flow !== undefined);
  return { backend, ctl, t, got, toasts, confirms, flow: () => flow };
}

type Page = Awaited<ReturnType<typeof page>>;

interface World {
  p: Page;
  a: TestServer;
  s: TestServer;
  b: TestServer;
  local: TestServer;
}

// ---- what the user does, as the top bar, the connect dialog and the login screen let them ----

const loginForm = () => document.querySelector<HTMLFormElement>("form.login");
const setValue = (el: HTMLInputElement, v: string) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};

const confirmButton = () => document.querySelector<HTMLButtonElement>("#connect-dialog button.btn.primary")!;

/** 连接服务 (unless the dialog is open), the address typed, 连接. */
async function confirm(w: World, address: string): Promise<void> {
  if (!w.p.flow().connectOpen) w.p.flow().setConnectOpen(true);
  await until("the connect dialog", () => document.querySelector("#connect-dialog input"));
  const input = () => document.querySelector<HTMLInputElement>("#connect-dialog input")!;
  if (input().value !== address) setValue(input(), address);
  await until("the address typed", () => input().value === address);
  confirmButton().click();
}

/** The connect dialog's 取消, when the dialog is open. */
function cancel(): void {
  const b = [...document.querySelectorAll<HTMLButtonElement>("#connect-dialog .dialog-foot button")].find((x) => !x.classList.contains("primary"));
  b?.click();
}

/** The login screen's 切换服务器, when a login screen shows. */
function leaveLogin(w: World): void {
  const b = [...(loginForm()?.querySelectorAll<HTMLButtonElement>("button.link") ?? [])].find((x) => x.textContent === w.p.t("login.switchServer"));
  b?.click();
}

/** S's password typed into its login screen and 登录. */
async function logIn(): Promise<void> {
  await until("S's login screen", () => loginForm());
  setValue(loginForm()!.querySelector("input[type=password]")!, PASSWORD_OF_S);
  await until("the password typed", () => !loginForm()!.querySelector<HTMLButtonElement>("button[type=submit]")!.disabled);
  loginForm()!.querySelector<HTMLButtonElement>("button[type=submit]")!.click();
}

const serverName = (w: World, server: string) =>
  server === "none" || server === "local" ? server : ({ [w.a.base]: "A", [w.s.base]: "S", [w.b.base]: "B" } as Record<string, string>)[server] ?? server;

type Choice = { name: string; run: (w: World) => Promise<void> };
const CHOICES: Record<string, Choice> = {
  cancel: { name: "取消", run: async () => cancel() },
  again: { name: "a second 连接 of S", run: (w) => confirm(w, w.s.base) },
  toB: {
    name: "a confirm of B",
    run: async (w) => {
      await confirm(w, w.b.base);
      await until("the page on B", () => w.p.backend.currentStamp().server === w.b.base);
    },
  },
  toBThenDisconnect: {
    name: "a confirm of B, then 断开",
    run: async (w) => {
      await CHOICES.toB.run(w);
      w.p.flow().disconnect();
    },
  },
  disconnect: { name: "断开", run: async (w) => void w.p.flow().disconnect() },
  joinLocal: {
    name: "joining the local backend",
    run: async (w) => {
      w.p.ctl.store.set({ conflict: { pid: 7, version: "unknown", workspaceId: "default" } });
      await w.p.ctl.conflictConnect();
    },
  },
  leave: { name: "leaving the login screen", run: async (w) => leaveLogin(w) },
};

type Slow = "health" | "check" | "login";
const HELD: Record<Slow, string> = { health: "GET /api/health", check: "GET /api/auth/check", login: "POST /api/auth/login" };

interface After {
  server: string;
  /** Whose token is stored, and the issuer stored with it. */
  token: string | null;
  issuer: string | null;
  /** The connect's own toasts ("connected", "failed"), in order. */
  toasts: string[];
  login: boolean;
}

function observe(w: World): After {
  const tokens: Record<string, string> = { [TOKEN_OF_A]: "A", [TOKEN_OF_S]: "S" };
  const stored = localStorage.getItem("brivok_access_token");
  const issuer = localStorage.getItem("brivok_access_token_origin");
  const own = [w.p.t("connect.connected"), w.p.t("connect.failed")];
  return {
    server: serverName(w, w.p.backend.currentStamp().server),
    token: stored === null ? null : (tokens[stored] ?? stored),
    issuer: issuer === null ? null : serverName(w, issuer),
    toasts: w.p.toasts.filter((x) => own.includes(x)).map((x) => (x === own[0] ? "connected" : "failed")),
    login: loginForm() !== null,
  };
}

const ON_A: After = { server: "A", token: "A", issuer: "A", toasts: [], login: false };
const on = (server: string, toasts: string[], more: Partial<After> = {}): After => ({ ...ON_A, server, toasts, ...more });

interface Row {
  slow: Slow;
  /** S wants a login (its login check refuses a page without S's token). */
  needsLogin: boolean;
  choice: keyof typeof CHOICES;
  /** Whether S's held answer arrives before or after the choice. */
  answer: "before" | "after";
  want: After;
}

const ROWS: Row[] = [
  // A slow health of S, which lets the page in.
  { slow: "health", needsLogin: false, choice: "cancel", answer: "after", want: ON_A },
  { slow: "health", needsLogin: false, choice: "cancel", answer: "before", want: on("S", ["connected"]) },
  { slow: "health", needsLogin: false, choice: "again", answer: "after", want: on("S", ["connected"]) },
  { slow: "health", needsLogin: false, choice: "toB", answer: "after", want: on("B", ["connected"]) },
  { slow: "health", needsLogin: false, choice: "toB", answer: "before", want: on("B", ["connected", "connected"]) },
  { slow: "health", needsLogin: false, choice: "disconnect", answer: "after", want: on("none", []) },
  { slow: "health", needsLogin: false, choice: "joinLocal", answer: "after", want: on("local", []) },
  { slow: "health", needsLogin: false, choice: "joinLocal", answer: "before", want: on("local", ["connected"]) },
  // A slow health of S, which wants a login.
  { slow: "health", needsLogin: true, choice: "cancel", answer: "after", want: ON_A },
  { slow: "health", needsLogin: true, choice: "cancel", answer: "before", want: on("A", [], { login: true }) },
  { slow: "health", needsLogin: true, choice: "toB", answer: "after", want: on("B", ["connected"]) },
  { slow: "health", needsLogin: true, choice: "disconnect", answer: "after", want: on("none", []) },
  // A slow login check of S, which lets the page in.
  { slow: "check", needsLogin: false, choice: "cancel", answer: "after", want: ON_A },
  { slow: "check", needsLogin: false, choice: "cancel", answer: "before", want: on("S", ["connected"]) },
  { slow: "check", needsLogin: false, choice: "again", answer: "after", want: on("S", ["connected"]) },
  { slow: "check", needsLogin: false, choice: "toB", answer: "after", want: on("B", ["connected"]) },
  { slow: "check", needsLogin: false, choice: "toBThenDisconnect", answer: "after", want: on("none", ["connected"]) },
  { slow: "check", needsLogin: false, choice: "disconnect", answer: "after", want: on("none", []) },
  { slow: "check", needsLogin: false, choice: "joinLocal", answer: "after", want: on("local", []) },
  // A slow login at S.
  { slow: "login", needsLogin: true, choice: "leave", answer: "after", want: ON_A },
  { slow: "login", needsLogin: true, choice: "leave", answer: "before", want: on("S", ["connected"], { token: "S", issuer: "S" }) },
];

describe("a connect is one attempt, and the user's last choice wins (the page on A, with A's token)", () => {
  it.each(ROWS.map((r) => ({ ...r, name: `a slow ${r.slow}${r.needsLogin ? " (S wants a login)" : ""}, ${CHOICES[r.choice].name}, S's answer ${r.answer}` })))(
    "$name",
    async ({ slow, needsLogin, choice, answer, want }) => {
      const held = holdable();
      const hold = (route: Route): Route => async (req, body) => {
        await held.gate;
        return route(req, body);
      };
      const a = await server(remoteRoutes(TOKEN_OF_A));
      const sRoutes = remoteRoutes(needsLogin ? TOKEN_OF_S : null, PASSWORD_OF_S);
      const s = await server({ ...sRoutes, [HELD[slow]]: hold(sRoutes[HELD[slow]]) });
      const b = await server(remoteRoutes(null));
      const local = await server({ "GET /api/health": () => ({ json: { status: "ok", version: "0.0.0-dev" } }) });
      localStorage.setItem("brivok_access_token", TOKEN_OF_A);
      localStorage.setItem("brivok_access_token_origin", a.base);
      const p = await page(local);
      const w: World = { p, a, s, b, local };
      await p.flow().connectRemote(a.base);
      await until("the page on A", () => p.backend.currentStamp().server === a.base);
      p.toasts.length = 0;

      // The attempt at S, up to S's held answer.
      const heldAnswer = `${HELD[slow].split(" ")[0]} ${s.base}${HELD[slow].split(" ")[1]}`;
      await confirm(w, s.base);
      if (slow === "login") await logIn();
      await until(`S asked for ${HELD[slow]}`, () => s.hits.includes(HELD[slow]));

      if (answer === "before") {
        held.release();
        await until("S's answer in the page", () => p.got.includes(heldAnswer));
        // The attempt's own end: connected to S, or S's login screen up.
        await until("the attempt's end", () => p.backend.currentStamp().server === s.base || (needsLogin && slow !== "login" && loginForm() !== null));
        await CHOICES[choice].run(w);
      } else {
        await CHOICES[choice].run(w);
        held.release();
        await until("S's answer in the page", () => p.got.includes(heldAnswer));
      }
      // Every confirm's handling has run its course (a login's runs on the answer alone).
      await Promise.all(p.confirms);
      // The screen drawn: the state wanted, or what the page shows when it never comes.
      await until("the state", () => JSON.stringify(observe(w)) === JSON.stringify(want), 5_000).catch(() => {});
      expect(observe(w)).toEqual(want);
    },
  );
});

// @vitest-environment happy-dom
// A login never loops, and a server that no longer wants a password lets the user in. On real
// loopback servers, with the page's own connection flow and login screens (the desktop connected
// to a remote service): a path the server refuses whatever the token is that request's error, and
// a login screen shows once per real end of the session; a login refused by a server whose
// password was switched off meanwhile lets the page in; a server the page took for password-less
// is asked again at its first 401, and shows its login screen once it wants a password again.
import { describe, expect, it, vi } from "vitest";
import { loginServer, loopbackFetch, startServer, type TestServer } from "../service/testServer";
import { until } from "../service/testWait";
import { cleanupsAfterEach, loadConnectionPage, trackRuns } from "./testConnectionPage";

vi.setConfig({ testTimeout: 60_000 });
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;

const cleanups = cleanupsAfterEach();

const PASSWORD = "pw-a";
/** The path A refuses whatever the token. */
const REFUSED = "/api/memories/stats";

/** Remote A, a server that wants a password; it refuses `REFUSED` with 401 whatever the token. */
async function remoteA() {
  const s = await loginServer("a", { refused: [REFUSED] });
  cleanups.push(() => s.close());
  return s;
}

type A = Awaited<ReturnType<typeof remoteA>>;

async function desktopPage(local: TestServer) {
  (window as unknown as Record<string, unknown>).__BRIVOK__ = {
    windowLabel: "main",
    events: new Map(),
    invoke: async (n: string) => Promise.reject(`${n} is not available here`),
  };
  vi.stubGlobal("fetch", (url: string, init: RequestInit = {}) => loopbackFetch(url, init));
  const { React, backend, ctl, env, useConnectionFlow, mount } = await loadConnectionPage({ desktop: true, local });
  const idle = trackRuns(ctl, ["remoteConnected", "disconnect", "refreshStatus", "probeEndpointHealth"]);
  cleanups.push(idle);
  const { LoginOverlay, LoginScreen } = await import("./Connection");
  const { t, setLanguage } = await import("../i18n");
  setLanguage("zh");

  let flow!: ReturnType<typeof useConnectionFlow>;
  function Probe() {
    flow = useConnectionFlow(ctl, env, async () => {});
    const f = flow;
    const h = React.createElement;
    if (f.remoteLoginUrl && f.remoteLoginExpired)
      return h(LoginScreen, { apiBaseUrl: f.remoteLoginUrl, attempt: f.remoteLoginFor, onLoginSuccess: f.remoteLoggedIn, onSwitchServer: f.leaveRemoteLogin });
    return h(React.Fragment, null,
      h("div", { id: "page" }, "page"),
      f.remoteLoginUrl && h(LoginOverlay, {
        key: f.remoteLoginAttempt?.id, apiBaseUrl: f.remoteLoginUrl, attempt: f.remoteLoginFor, onLoginSuccess: f.remoteLoggedIn, onSwitchServer: f.leaveRemoteLogin,
      }));
  }
  mount(Probe, cleanups);
  await until("the page", () => flow !== undefined);

  // Every login screen that shows, counted once however briefly it shows.
  let logins = 0;
  const counted = new WeakSet<Element>();
  const watch = new MutationObserver(() =>
    document.querySelectorAll("form.login").forEach((f) => {
      if (!counted.has(f)) {
        counted.add(f);
        logins += 1;
      }
    }),
  );
  watch.observe(document.body, { childList: true, subtree: true });
  cleanups.push(() => watch.disconnect());
  return { backend, ctl, t, idle, flow: () => flow, logins: () => logins };
}

type Desktop = Awaited<ReturnType<typeof desktopPage>>;

const loginForm = () => document.querySelector<HTMLFormElement>("form.login");
const setValue = (el: HTMLInputElement, v: string) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};

async function logIn(password: string): Promise<void> {
  await until("a login screen", () => loginForm());
  setValue(loginForm()!.querySelector("input[type=password]")!, password);
  await until("the password typed", () => !loginForm()!.querySelector<HTMLButtonElement>("button[type=submit]")!.disabled);
  loginForm()!.querySelector<HTMLButtonElement>("button[type=submit]")!.click();
}

/** The connect dialog's confirm of A (as its button does) and, when it asks for one, A's login. */
async function connectWithLogin(p: Desktop, a: A): Promise<void> {
  await p.flow().connectRemote(a.base);
  if (p.backend.currentStamp().server !== a.base) await logIn(PASSWORD);
  await until("the page on A", () => p.backend.currentStamp().server === a.base && !loginForm());
  await p.idle();
}

const onA = (p: Desktop, a: A) => p.backend.currentStamp().server === a.base && !p.backend.currentRecord().sessionEnded && !loginForm();

/** A view's read of the refused path: its error text, or "not sent" when the page asked nothing. */
async function readRefused(p: Desktop, a: A): Promise<string> {
  try {
    await p.backend.apiFetch(`${a.base}${REFUSED}`);
    return "answered";
  } catch (e) {
    return p.backend.isStale(e) ? "not sent" : e instanceof p.backend.HttpError ? `HTTP ${e.status}` : String(e);
  }
}

describe("a path A refuses whatever the token, read after a fresh login", () => {
  const cases = [
    { name: "A lets the token in: the read's own error, no login screen", sessionsEnd: false, screens: 1 },
    { name: "A's sessions ended: one login screen, then the reads' own errors", sessionsEnd: true, screens: 2 },
  ];
  it.each(cases)("$name", async ({ sessionsEnd, screens }) => {
    const a = await remoteA();
    const local = await startServer({ "GET /api/health": () => ({ json: { status: "ok" } }) });
    cleanups.push(() => local.close());
    const p = await desktopPage(local);
    // Connected to A with its login: that is the first login screen.
    await connectWithLogin(p, a);
    if (sessionsEnd) {
      a.endSessions();
      expect(await readRefused(p, a)).toBe("HTTP 401");
      await until("A's login screen", () => loginForm());
      await logIn(PASSWORD);
      await until("the page on A again", () => onA(p, a));
      await p.idle();
    }
    // Read four times after the (new) login, then once more after 断开 and a connect again.
    const reads: string[] = [];
    for (let i = 0; i < 4; i++) {
      reads.push(await readRefused(p, a));
      await p.idle();
    }
    p.flow().disconnect();
    await until("no service in use", () => p.backend.currentStamp().server === "none");
    await p.idle();
    await connectWithLogin(p, a);
    reads.push(await readRefused(p, a));
    await p.idle();
    expect({ reads, onA: onA(p, a), screens: p.logins() }).toEqual({ reads: Array(5).fill("HTTP 401"), onA: true, screens });
    // Every read carried A's token of the time.
    expect(a.asked.filter((x) => x.path === REFUSED && !x.token)).toEqual([]);
  });
});

describe("a login refused by a server that no longer wants a password", () => {
  const cases = [
    { name: "the expired session's screen, the password switched off: the page is in", screen: "expired", off: true, typed: "anything", want: { in: true, error: null } },
    { name: "the connect's screen, the password switched off: the page is in", screen: "connect", off: true, typed: "anything", want: { in: true, error: null } },
    { name: "the expired session's screen, a wrong password: the screen stays", screen: "expired", off: false, typed: "wrong", want: { in: false, error: "密码错误，请重新输入" } },
  ];
  it.each(cases)("$name", async ({ screen, off, typed, want }) => {
    const a = await remoteA();
    const local = await startServer({ "GET /api/health": () => ({ json: { status: "ok" } }) });
    cleanups.push(() => local.close());
    const p = await desktopPage(local);
    if (screen === "expired") {
      await connectWithLogin(p, a);
      a.endSessions();
      await p.backend.apiFetch(`${a.base}/api/skills`).catch(() => {});
    } else void p.flow().connectRemote(a.base);
    await until("A's login screen", () => loginForm());
    if (off) a.passwordOff();
    await logIn(typed);
    const error = () => loginForm()?.querySelector(".error-text")?.textContent ?? null;
    await until("the login's outcome", () => onA(p, a) || error());
    await p.idle();
    // In, the page's reads of A are answered; else the screen says why.
    const read = onA(p, a) ? (await p.backend.backendRequest(`${a.base}/api/skills`)).status : null;
    expect({ in: onA(p, a), error: error(), read }).toEqual({ ...want, read: want.in ? 200 : null });
  });
});

describe("a 401 from a server the page took for password-less", () => {
  const cases = [
    {
      name: "A wants its password again: the login check, then A's login screen; after the login the reads carry A's token",
      read: "/api/skills", passwordBack: true, want: { error: "HTTP 401", screens: 1, after: 200, token: "a-t1" },
    },
    {
      name: "A still wants none and refuses one path: the login check says so, the read's own error, no login screen",
      read: REFUSED, passwordBack: false, want: { error: "HTTP 401", screens: 0, after: 200, token: null },
    },
  ];
  it.each(cases)("$name", async ({ read, passwordBack, want }) => {
    const a = await remoteA();
    const local = await startServer({ "GET /api/health": () => ({ json: { status: "ok" } }) });
    cleanups.push(() => local.close());
    const p = await desktopPage(local);
    // Connected while A wanted no password: its login check said "local".
    a.passwordOff();
    await connectWithLogin(p, a);
    expect(p.backend.isPasswordless()).toBe(true);
    if (passwordBack) a.passwordOn();
    const checks = () => a.hits.filter((h) => h === "GET /api/auth/check").length;
    const before = checks();
    let error = "answered";
    try {
      await p.backend.apiFetch(`${a.base}${read}`);
    } catch (e) {
      error = e instanceof p.backend.HttpError ? `HTTP ${e.status}` : String(e);
    }
    // The refusal went through A's login check.
    expect(checks()).toBeGreaterThan(before);
    if (want.screens) {
      await until("A's login screen", () => loginForm());
      await logIn(PASSWORD);
    }
    await until("the page on A", () => onA(p, a));
    await p.idle();
    const after = (await p.backend.backendRequest(`${a.base}/api/skills`)).status;
    const last = a.asked.filter((x) => x.path === "/api/skills").at(-1);
    expect({ error, screens: p.logins(), after, token: last?.token ?? null }).toEqual(want);
  });
});

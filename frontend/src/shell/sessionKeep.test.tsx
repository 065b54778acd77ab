// @vitest-environment happy-dom
// What the user holds when a session ends stays theirs. The whole root, on the desktop connected
// to a remote A or as the web page A serves, A a real loopback server: the user holds text in the
// chat composer, an open 新建任务 dialog, a memory's edit dialog, a message sent or a task saved
// into the ended session; A's session ends (a 401 to its token, a refused refresh, a 401 to a page
// that carried no token); A's login screen shows over the page, and after the new login the view
// shows what the user had, A was asked nothing but its health meanwhile, and what was not done
// can be done now.
import type { IncomingMessage } from "node:http";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installAnswers, startAnswers } from "../platform/testBridge";
import { deadBase, loopbackFetch, startServer, type Route, type TestServer } from "../service/testServer";
import { until } from "../service/testWait";

vi.setConfig({ testTimeout: 120_000 });
// React renders on its own schedule here: the servers answer while the test waits for states.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;

const WAIT = 60_000;
const cleanups: Array<() => unknown> = [];
afterEach(async () => {
  for (const c of cleanups.splice(0).reverse()) await c();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  localStorage.clear();
  document.body.innerHTML = "";
  window.location.hash = "";
  delete (window as unknown as Record<string, unknown>).__BRIVOK__;
});

const PASSWORD = "pw-of-a";
const b64 = (o: unknown) => btoa(JSON.stringify(o)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
/** A token good for a day (the page refreshes none before it asks). */
const jwt = (n: number) => `h.${b64({ sub: `a${n}`, exp: Math.floor(Date.now() / 1000) + 86400 })}.s`;
/** The token a request carries: its Bearer header, else (the event socket) its token query. */
const bearer = (req: IncomingMessage) =>
  (req.headers.authorization ?? "").replace(/^Bearer /, "") || (new URL(req.url ?? "/", "http://a.invalid").searchParams.get("token") ?? "");

interface Asked {
  route: string;
  token: string;
  body: string;
  status: number;
}

/**
 * Server A. With a password it lets in the tokens it issued (a login or a refresh gives the next
 * one) until its sessions end; without one it lets in every page. It keeps one memory, the tasks
 * and chat messages it was given, and what it was asked, with the token and its answer's status.
 */
async function serverA(o: { password: string | null; firstToken?: string }) {
  let password = o.password;
  let n = 1;
  const valid = new Set<string>(o.firstToken ? [o.firstToken] : []);
  const state = { refreshes: 0, tasks: [] as Array<Record<string, unknown>>, chats: [] as string[], memory: "原来的记忆", issued: [] as string[] };
  const asked: Asked[] = [];
  const lets = (req: IncomingMessage) => !password || valid.has(bearer(req));
  const issue = () => {
    const t = jwt(++n);
    valid.add(t);
    state.issued.push(t);
    return t;
  };
  const guarded = (answer: (req: IncomingMessage, body: string) => { json?: unknown; text?: string }): Route =>
    (req, body) => (lets(req) ? answer(req, body) : { status: 401, json: { detail: "Not authenticated" } });
  const routes: Record<string, Route> = {
    "GET /api/health": () => ({ json: { status: "ok", version: "9.1.0" } }),
    "GET /api/auth/check": (req) => ({ json: { authenticated: lets(req) } }),
    "POST /api/auth/login": (_req, body) => {
      const sent = body.trim().startsWith("{") ? (JSON.parse(body) as { password?: string }).password : new URLSearchParams(body).get("password");
      return password && sent === password ? { json: { access_token: issue() } } : { status: 401, json: { detail: "Invalid password" } };
    },
    "POST /api/auth/refresh": () => {
      if (state.refreshes <= 0) return { status: 401, json: { detail: "Refresh token expired" } };
      state.refreshes -= 1;
      return { json: { access_token: issue() } };
    },
    "GET /api/scheduler/tasks": guarded(() => ({ json: { tasks: state.tasks } })),
    "GET /api/scheduler/channels": guarded(() => ({ json: { channels: [] } })),
    "POST /api/scheduler/tasks": guarded((_req, body) => {
      const t = { ...(JSON.parse(body) as Record<string, unknown>), id: `task-${state.tasks.length + 1}`, status: "scheduled", enabled: true };
      state.tasks.push(t);
      return { json: { status: "ok", task: t } };
    }),
    "GET /api/memories": guarded(() => ({
      json: { memories: [{ id: "m1", type: "fact", content: state.memory, importance_score: 0.5, created_at: "2026-01-01T00:00:00" }] },
    })),
    "GET /api/memories/stats": guarded(() => ({ json: { total: 1, avg_score: 0.5, by_type: { fact: 1 } } })),
    "PUT /api/memories/m1": guarded((_req, body) => {
      state.memory = String((JSON.parse(body) as { content?: unknown }).content);
      return { json: { status: "ok" } };
    }),
    "GET /api/sessions": guarded(() => ({ json: { ready: true, sessions: [] } })),
    "GET /api/chat/busy": guarded(() => ({ json: { busy_conversations: [] } })),
    "POST /api/chat": guarded((_req, body) => {
      const message = String((JSON.parse(body) as { message?: unknown }).message);
      state.chats.push(message);
      const ev = (e: unknown) => `data: ${JSON.stringify(e)}\n\n`;
      return { text: ev({ type: "text_delta", content: `收到：${message}` }) + ev({ type: "done" }) };
    }),
  };
  const s: TestServer = await startServer(
    new Proxy(routes, {
      get: (r, key: string) => {
        const route = r[key] ?? guarded(() => ({ json: {} }));
        return (async (req: IncomingMessage, body: string) => {
          const out = await route(req, body);
          asked.push({ route: key, token: bearer(req), body, status: out === "close" ? 0 : (out.status ?? 200) });
          return out;
        }) as Route;
      },
      has: () => true,
    }),
  );
  cleanups.push(() => s.close());
  return Object.assign(s, {
    state,
    asked,
    /** Every session ends: a token it issued so far is refused from now on. */
    endSessions: () => valid.clear(),
    /** From now on it wants a login. */
    wantLogin: (pw: string) => void (password = pw),
  });
}
type ServerA = Awaited<ReturnType<typeof serverA>>;

const q = <T extends Element>(sel: string) => document.querySelector<T>(sel);
const typeInto = (el: HTMLInputElement | HTMLTextAreaElement, v: string) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
/** Types into the field `sel` until it holds `v` (a render may land between). */
async function type(sel: string, v: string): Promise<void> {
  await until(`the field ${sel}`, () => q(sel), WAIT);
  await until(`${sel} holding the text`, () => {
    const el = q<HTMLInputElement | HTMLTextAreaElement>(sel);
    if (el && el.value !== v) typeInto(el, v);
    return el?.value === v;
  }, WAIT);
}
const buttonOf = (scope: string, text: RegExp) =>
  [...document.querySelectorAll<HTMLButtonElement>(`${scope} button`)].find((b) => text.test(b.textContent?.trim() ?? "") || text.test(b.title));
async function click(what: string, find: () => HTMLElement | null | undefined): Promise<void> {
  await until(what, () => find(), WAIT);
  find()!.click();
}
const go = (hash: string) => {
  window.location.hash = hash;
  window.dispatchEvent(new HashChangeEvent("hashchange"));
};
const LOGIN = "#login-overlay form.login";
/**
 * The web page's own log lines go to its server outside the request door (the page logger), with
 * the token the page holds when they go: they are no request of the views.
 */
const LOG_UPLOAD = "POST /api/logs/frontend";

/**
 * What the page sent A ("METHOD /path"), in order; how many it had sent when A's session ended for
 * it; how many of its requests to A have no answer yet.
 */
interface Sent {
  routes: string[];
  endedAt: number;
  inflight: number;
}

/** The page's requests: to A (`origin`) noted in `sent` as they go out, then carried by `carry`. */
function pageFetch(origin: string, sent: Sent, carry: (url: string, init?: RequestInit) => Promise<Response>) {
  vi.stubGlobal("fetch", (url: string, init?: RequestInit) => {
    const u = new URL(String(url), location.href);
    if (u.origin !== origin) return carry(String(url), init);
    sent.routes.push(`${(init?.method ?? "GET").toUpperCase()} ${u.pathname}`);
    sent.inflight += 1;
    return carry(String(url), init).finally(() => (sent.inflight -= 1));
  });
}

/** The page's modules loaded afresh, as a window loads them, and the root mounted. */
async function mountRoot(sent: Sent) {
  vi.resetModules();
  const { setLanguage } = await import("../i18n");
  setLanguage("zh");
  const { AppRoot } = await import("./AppRoot");
  const React = await import("react");
  const { createRoot } = await import("react-dom/client");
  const connection = await import("../service/backend/connection");
  const backend = await import("../service/backend");
  cleanups.push(connection.subscribeRecord(() => {
    if (connection.currentRecord().sessionEnded && sent.endedAt < 0) sent.endedAt = sent.routes.length;
  }));
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  root.render(React.createElement(AppRoot));
  cleanups.push(() => root.unmount());
  return { connection, backend };
}

/** The desktop with its local backend down, connected to A through 连接服务 (and A's login when it wants one). */
async function desktopOnA(a: ServerA, password: string | null, sent: Sent) {
  const answers = startAnswers({
    brivok_service_status: { running: false, pid: null, pidFile: "" },
    brivok_check_pid_alive: false,
    autostart_is_enabled: false,
    get_auto_update: false,
    set_tray_backend_status: null,
    workspace_read_file: "",
  });
  installAnswers(() => answers);
  // The program carries the page's loopback requests; nothing answers on the local backend's port.
  const local = await deadBase();
  pageFetch(new URL(a.base).origin, sent, (url, init) => loopbackFetch(url.replace("http://127.0.0.1:18901", local), init));
  const page = await mountRoot(sent);
  await click("连接服务", () => buttonOf(".topbar-right", /^连接服务$/));
  await type("#connect-dialog input", a.base);
  await click("the dialog's 连接", () => q<HTMLButtonElement>("#connect-dialog button.btn.primary"));
  if (password) {
    await type(`${LOGIN} input[type=password]`, password);
    await click("登录", () => q<HTMLButtonElement>(`${LOGIN} button[type=submit]:not([disabled])`));
  }
  await until("the page on A", () => page.connection.currentRecord().base === a.base && !q("form.login"), WAIT);
  return page;
}

/** The web page A serves, at a host name that needs a login, logged in with the token A issued. */
async function webPageOfA(a: ServerA, token: string, sent: Sent) {
  const origin = `http://brivok.test:${new URL(a.base).port}`;
  const before = location.href;
  const dom = (window as unknown as { happyDOM: { setURL(u: string): void } }).happyDOM;
  dom.setURL(`${origin}/web/`);
  cleanups.push(() => dom.setURL(before));
  localStorage.setItem("brivok_access_token", token);
  localStorage.setItem("brivok_access_token_origin", origin);
  // The browser's requests to the page's own origin reach A on its loopback port.
  pageFetch(origin, sent, (url, init) => loopbackFetch(new URL(url, origin).toString().replace(origin, a.base), init));
  const page = await mountRoot(sent);
  await until("the page let in", () => page.connection.currentRecord().kind === "remote" && q(".topbar"), WAIT);
  return page;
}

type Hold = "chat composer text" | "an open 新建任务 dialog" | "a memory editor" | "a sent message" | "a save";
type End = "a 401" | "a refused refresh" | "a tokenless 401";

const TYPED = { chat: "还没发出去的一段话", task: "周报提醒", reminder: "记得写周报", memory: "改了一半的记忆", sent: "会话结束后发的消息" };

/** What the user holds, made on the page; `act` is what the user does once A's sessions ended. */
const HOLDS: Record<Hold, { make(): Promise<void>; act(): Promise<void> }> = {
  "chat composer text": {
    make: async () => {
      go("#/chat");
      await type("[data-testid=chat-input]", TYPED.chat);
    },
    act: refresh,
  },
  "an open 新建任务 dialog": {
    make: async () => {
      go("#/scheduler");
      await click("新建任务", () => q<HTMLButtonElement>("[data-action=scheduler-new]"));
      await type("#sch-name", TYPED.task);
      await until("the schedule's modes", () => q("#sch-mode"), WAIT);
      const mode = q<HTMLSelectElement>("#sch-mode")!;
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(mode, "interval");
      mode.dispatchEvent(new Event("change", { bubbles: true }));
      await type("#sch-msg", TYPED.reminder);
    },
    act: refresh,
  },
  "a memory editor": {
    make: async () => {
      go("#/memory");
      await click("the memory's edit button", () => buttonOf("[data-memory=m1]", /^编辑记忆$/));
      await type("#mem-content", TYPED.memory);
    },
    act: refresh,
  },
  "a sent message": {
    make: async () => {
      go("#/chat");
      await type("[data-testid=chat-input]", TYPED.sent);
    },
    act: async () => {
      await click("发送", () => q<HTMLButtonElement>("[data-testid=chat-send]:not([disabled])"));
    },
  },
  "a save": {
    make: async () => {
      await HOLDS["an open 新建任务 dialog"].make();
    },
    act: async () => {
      await click("保存", () => q<HTMLButtonElement>("[data-action=scheduler-save]:not([disabled])"));
    },
  },
};

/** The top bar's 刷新: the page reads from A and meets its refusal. */
async function refresh(): Promise<void> {
  await click("刷新", () => buttonOf(".topbar", /^刷新$/));
}

/** What the page shows of what the user held. */
function shown(hold: Hold) {
  const v = (sel: string) => q<HTMLInputElement | HTMLTextAreaElement>(sel)?.value ?? null;
  switch (hold) {
    case "chat composer text":
      return { box: v("[data-testid=chat-input]") };
    case "a sent message":
      return {
        box: v("[data-testid=chat-input]"),
        note: q("[data-testid=chat-not-sent]")?.textContent ?? null,
        listed: [...document.querySelectorAll(".chat-conv")].some((c) => c.textContent?.includes(TYPED.sent)),
      };
    case "an open 新建任务 dialog":
    case "a save":
      return { name: v("#sch-name"), reminder: v("#sch-msg") };
    case "a memory editor":
      return { memory: v("#mem-content") };
  }
}

const NOT_SENT = "登录已失效，消息未发送，已放回输入框：登录后可重新发送";
const NOT_DONE = "登录已失效，未完成：请重新登录后再试";
const WANT: Record<Hold, Record<string, unknown>> = {
  "chat composer text": { box: TYPED.chat },
  "a sent message": { box: TYPED.sent, note: NOT_SENT, listed: false },
  "an open 新建任务 dialog": { name: TYPED.task, reminder: TYPED.reminder },
  "a save": { name: TYPED.task, reminder: TYPED.reminder },
  "a memory editor": { memory: TYPED.memory },
};

const ENDS: End[] = ["a 401", "a refused refresh", "a tokenless 401"];
const ROWS = (Object.keys(HOLDS) as Hold[]).flatMap((hold) => ENDS.map((end) => ({ hold, end })));

describe("what the user holds when A's session ends, and A's login over the page", () => {
  it.each(ROWS)("$hold, the session ended by $end", async ({ hold, end }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const web = end === "a refused refresh";
    const first = jwt(1);
    const a = await serverA({ password: end === "a tokenless 401" ? null : PASSWORD, firstToken: web ? first : undefined });
    const sent: Sent = { routes: [], endedAt: -1, inflight: 0 };
    const page = web ? await webPageOfA(a, first, sent) : await desktopOnA(a, end === "a 401" ? PASSWORD : null, sent);
    await HOLDS[hold].make();
    // The view's loads are answered: what meets A's refusal is the user's next step.
    await until("the page's requests to A answered", () => sent.inflight === 0, WAIT);
    const loggedIn = a.asked.length;

    // A's sessions end (or A starts wanting a login); the user's next step meets the refusal.
    if (end === "a tokenless 401") a.wantLogin(PASSWORD);
    else a.endSessions();
    await HOLDS[hold].act();
    await until("A's login screen", () => q("form.login"), WAIT);
    const same = () => JSON.stringify(shown(hold)) === JSON.stringify(WANT[hold]);
    await until("what the user held, under the login screen", same, 15_000).catch(() => {});
    const shownUnder = { over: !!q(LOGIN), ...shown(hold) };
    // A save that was not done says so.
    const said = [...document.querySelectorAll(".toast.toast-error")].some((x) => x.textContent?.includes(NOT_DONE));
    const ended = a.asked.length;
    const loginSent = sent.routes.length;

    await type("form.login input[type=password]", PASSWORD);
    await click("登录", () => q<HTMLButtonElement>("form.login button[type=submit]:not([disabled])"));
    await until("the login screen gone", () => !q("form.login") && !page.connection.currentRecord().sessionEnded, WAIT);
    // What the view shows once it is back (its reads after the login answered).
    await until("the view back", same, 15_000).catch(() => {});
    const after = shown(hold);
    // Once the session ended, the page asked A nothing but its health until the login.
    const meanwhile = sent.routes.slice(sent.endedAt, loginSent).filter((r) => r !== "GET /api/health" && r !== LOG_UPLOAD);
    const loginAt = a.asked.findIndex((x, i) => i >= ended && x.route === "POST /api/auth/login" && x.status === 200);
    const token = a.state.issued.at(-1);

    expect({ under: shownUnder, after, said }).toEqual({ under: { over: true, ...WANT[hold] }, after: WANT[hold], said: hold === "a save" });
    expect({ ended: sent.endedAt >= 0, meanwhile }).toEqual({ ended: true, meanwhile: [] });
    // Nothing the user held was done while the session was ended.
    expect({ tasks: a.state.tasks.length, chats: a.state.chats, memory: a.state.memory }).toEqual({ tasks: 0, chats: [], memory: "原来的记忆" });
    expect(a.asked.slice(loggedIn, ended).filter((x) => x.status === 200 && x.route.startsWith("POST /api/chat"))).toEqual([]);

    // The view reads A again with the new token; what was not done is done now, once.
    if (hold === "an open 新建任务 dialog" || hold === "a save") {
      await until("the tasks read again", () => a.asked.slice(loginAt).some((x) => x.route === "GET /api/scheduler/tasks" && x.status === 200), WAIT);
      await click("保存", () => q<HTMLButtonElement>("[data-action=scheduler-save]:not([disabled])"));
      await until("the task created", () => a.state.tasks.length > 0, WAIT);
      expect(a.state.tasks.map((t) => [t.name, t.reminder_message])).toEqual([[TYPED.task, TYPED.reminder]]);
    } else if (hold === "a memory editor") {
      await until("the memories read again", () => a.asked.slice(loginAt).some((x) => x.route === "GET /api/memories" && x.status === 200), WAIT);
      await click("保存", () => q("#mem-content")?.closest("[role=dialog]")?.querySelector<HTMLButtonElement>(".dialog-foot button.btn.primary"));
      await until("the memory saved", () => a.state.memory !== "原来的记忆", WAIT);
      expect(a.state.memory).toBe(TYPED.memory);
    } else {
      await until("the chat read again", () => a.asked.slice(loginAt).some((x) => x.route === "GET /api/sessions" && x.status === 200), WAIT);
      await click("发送", () => q<HTMLButtonElement>("[data-testid=chat-send]:not([disabled])"));
      await until("the message answered", () => a.state.chats.length > 0 && !q("[data-testid=chat-stop]"), WAIT);
      expect(a.state.chats).toEqual([hold === "a sent message" ? TYPED.sent : TYPED.chat]);
      expect(q("[data-testid=chat-not-sent]")).toBeNull();
    }
    // Everything after the login went with the token it issued.
    expect(a.asked.slice(loginAt + 1).filter((x) => x.route !== "GET /api/health" && x.route !== LOG_UPLOAD && x.token !== token)).toEqual([]);
  });
});

describe("the web page under the login screen of its ended session", () => {
  it("asks its server's health without a token's refresh, and the session ends once", async () => {
    const first = jwt(1);
    const a = await serverA({ password: PASSWORD, firstToken: first });
    const sent: Sent = { routes: [], endedAt: -1, inflight: 0 };
    const page = await webPageOfA(a, first, sent);
    let expired = 0;
    const onExpired = () => void (expired += 1);
    window.addEventListener("brivok-auth-expired", onExpired);
    cleanups.push(() => window.removeEventListener("brivok-auth-expired", onExpired));
    await until("the page's requests to A answered", () => sent.inflight === 0, WAIT);
    a.endSessions();
    await refresh();
    await until("A's login screen", () => q("form.login"), WAIT);
    await until("the page's requests to A answered", () => sent.inflight === 0, WAIT);
    const before = { expired, refreshes: a.asked.filter((x) => x.route === "POST /api/auth/refresh").length };
    // The health checks of the page's heartbeat, three of them.
    const origin = location.origin;
    for (let i = 0; i < 3; i++) expect((await page.backend.backendRequest(`${origin}/api/health`)).status).toBe(200);
    expect({ expired, refreshes: a.asked.filter((x) => x.route === "POST /api/auth/refresh").length }).toEqual(before);
    expect(before.expired).toBe(1);
  });
});

// @vitest-environment happy-dom
// The organisation editor's pop-up works on the server of its own connection, the one its top bar
// shows. The pop-up's whole page on real loopback servers: opened for an organisation of X (the
// main window remembered another address), it connects itself to X as a connect in it does, with
// X's stored token or X's login screen, shows X in its top bar before any of X's organisations, and
// asks X alone, with X's token, for the organisation and its save. Opened again for F it moves to F
// by the same connect; after 断开 its editor says there is no service.
import { describe, expect, it, vi } from "vitest";
import { installAnswers, startAnswers } from "../platform/testBridge";
import { loginServer, loopbackFetch, startServer, type LoginServer } from "../service/testServer";
import { until } from "../service/testWait";
import { cleanupsAfterEach } from "./testConnectionPage";

vi.setConfig({ testTimeout: 120_000 });
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;

const cleanups = cleanupsAfterEach();
const LOCAL_BASE = "http://127.0.0.1:18901";

/** A remote that wants its password and holds one organisation, `{name}-org` (`accepted`: tokens it let in before). */
async function remote(name: string, accepted: string[] = []): Promise<LoginServer> {
  const id = `${name}-org`;
  const s = await loginServer(name, {
    accepted,
    answers: {
      "GET /api/orgs": [{ id, name: `${name} 的组织`, status: "dormant", node_count: 0 }],
      "GET /api/orgs/templates": [],
      [`GET /api/orgs/${id}`]: { id, name: `${name} 的组织`, status: "dormant", nodes: [], edges: [] },
    },
  });
  cleanups.push(() => s.close());
  return s;
}

const popupHash = (s: LoginServer) => `#/org-editor?org=${s.name}-org&server=${encodeURIComponent(s.base)}`;

/**
 * The pop-up window of the program: its page loaded afresh at `hash`, over a storage that holds
 * `tokens` (by issuer) and the remembered address `remembered`. Its local backend is a stand-in
 * that answers its health and holds no organisation.
 */
async function popup(hash: string, tokens: Record<string, string>, remembered: string) {
  const local = await startServer({ "GET /api/health": () => ({ json: { status: "ok", version: "local-1.0" } }) });
  cleanups.push(() => local.close());
  localStorage.setItem("brivok_access_tokens", JSON.stringify(tokens));
  localStorage.setItem("brivok_apiBaseUrl", remembered);
  window.location.hash = hash;
  const answers = startAnswers({ brivok_service_status: { running: true, pid: 1, pidFile: "" } });
  const events = installAnswers(() => answers, undefined, "org-editor-popup");
  // The program carries the page's loopback requests; its local backend is the stand-in.
  vi.stubGlobal("fetch", (url: string | URL, init?: RequestInit) =>
    loopbackFetch(String(url).startsWith(LOCAL_BASE) ? local.base + String(url).slice(LOCAL_BASE.length) : url, init),
  );
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.resetModules();
  const React = await import("react");
  const { createRoot } = await import("react-dom/client");
  const { AppRoot } = await import("./AppRoot");
  const backend = await import("../service/backend");
  (await import("../i18n")).setLanguage("zh");
  const host = document.createElement("div");
  document.body.appendChild(host);
  // Whatever shows an organisation shows the server it is of in the top bar at that moment.
  const seen: string[] = [];
  const watch = new MutationObserver(() => {
    const listed = [...host.querySelectorAll<HTMLElement>(".org-list li[data-org-id]")].map((e) => e.dataset.orgId ?? "");
    if (listed.length) seen.push(`${host.querySelector(".topbar .pill.remote") ? backend.currentRecord().server : "local"}: ${listed.join(",")}`);
  });
  watch.observe(host, { childList: true, subtree: true });
  const root = createRoot(host);
  root.render(React.createElement(AppRoot));
  cleanups.push(() => {
    watch.disconnect();
    root.unmount();
  });
  return {
    host,
    local,
    backend,
    seen,
    /** The program moves this window to `hash` (the main window opened it again). */
    navigate: (h: string) => events.get("brivok-navigate")?.forEach((fn) => fn({ hash: h })),
    openName: () => host.querySelector<HTMLInputElement>(".org-toolbar .org-name")?.value ?? null,
    button: (text: string) => [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text),
  };
}

type Popup = Awaited<ReturnType<typeof popup>>;

const setValue = (el: HTMLInputElement, v: string) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};

async function logIn(password: string): Promise<void> {
  await until("a login screen", () => document.querySelector("form.login"));
  setValue(document.querySelector<HTMLInputElement>("form.login input[type=password]")!, password);
  await until("the password typed", () => !document.querySelector<HTMLButtonElement>("form.login button[type=submit]")!.disabled);
  document.querySelector<HTMLButtonElement>("form.login button[type=submit]")!.click();
}

/**
 * The organisation of `s` open in the pop-up, on `s`; then its name changed and 保存 pressed, until
 * `s` has the PUT and the list read again after it.
 */
async function editsOn(p: Popup, s: LoginServer): Promise<void> {
  await until(`${s.name}'s organisation open`, () => p.openName() === `${s.name} 的组织` && p.backend.currentRecord().server === s.base);
  setValue(p.host.querySelector<HTMLInputElement>(".org-toolbar .org-name")!, `${s.name} 改名`);
  await until("the name typed", () => p.openName() === `${s.name} 改名`);
  p.button("保存")!.click();
  await until(`the save on ${s.name}`, () => s.hits.includes(`PUT /api/orgs/${s.name}-org`));
  const after = () => s.hits.slice(s.hits.indexOf(`PUT /api/orgs/${s.name}-org`));
  await until("the lists read again", () => after().includes("GET /api/orgs") && after().includes("GET /api/orgs/templates"));
}

/**
 * The tokens of what `s` was asked beside its health and login routes (the event socket aside,
 * which carries its token in its query).
 */
const tokensAt = (s: LoginServer) => [...new Set(s.asked.filter((x) => x.path !== "/ws/events").map((x) => x.token))];

describe("the pop-up opened for an organisation of X, another address remembered", () => {
  const cases = [
    { name: "X's token stored: the pop-up connects to X with it", stored: true, login: null },
    { name: "no token of X stored: X's login screen in the pop-up, then X", stored: false, login: "pw-x" },
  ];
  it.each(cases)("$name", async ({ stored, login }) => {
    const x = await remote("x", ["x-t7"]);
    const y = await remote("y");
    const p = await popup(popupHash(x), stored ? { [x.base]: "x-t7" } : {}, y.base);
    if (login) await logIn(login);
    await editsOn(p, x);
    const token = stored ? "x-t7" : "x-t1";
    expect({
      seen: [...new Set(p.seen)],
      xTokens: tokensAt(x),
      put: x.asked.filter((r) => r.path === "/api/orgs/x-org").map((r) => r.token).at(-1),
      y: y.hits,
      localOrgs: p.local.hits.filter((h) => h.includes("/api/orgs")),
    }).toEqual({ seen: [`${x.base}: x-org`], xTokens: [token], put: token, y: [], localOrgs: [] });
  });
});

/** What the editor reads when it shows (again): its lists and the choices of the node panel. */
const SHOWN_READS = ["/api/agents/profiles", "/api/mcp/servers", "/api/orgs", "/api/orgs/templates", "/api/skills"];

describe("the pop-up on X, what comes next", () => {
  const cases = [
    {
      name: "opened again for F's organisation: a connect to F, F's organisation, saved on F with F's token",
      fToken: true,
      next: async (p: Popup, _x: LoginServer, f: LoginServer) => {
        p.navigate(popupHash(f));
        await editsOn(p, f);
      },
      want: { fTokens: ["f-t3"], serviceDown: false, xAfter: [], open: "f 改名", seen: ["x", "f"] },
    },
    {
      name: "opened again for F, whose login the user leaves: the editor waits, then stays on X with X's organisation",
      fToken: false,
      next: async (p: Popup, x: LoginServer, f: LoginServer) => {
        p.navigate(popupHash(f));
        await until("F's login screen", () => document.querySelector("form.login"));
        expect(p.host.querySelector("[data-connecting]")?.getAttribute("data-connecting")).toBe(f.base);
        [...document.querySelectorAll<HTMLButtonElement>("form.login button.link")].find((b) => b.textContent?.trim() === "切换服务器")!.click();
        await until("the editor back on X", () => !document.querySelector("form.login") && !p.host.querySelector("[data-connecting]"));
        const since = x.asked.length;
        const reread = () => new Set(x.asked.slice(since).map((r) => r.path));
        await until("X's lists and choices read again", () => SHOWN_READS.every((path) => reread().has(path)));
      },
      want: { fTokens: [], serviceDown: false, xAfter: SHOWN_READS, open: "x 改名", seen: ["x"] },
    },
    {
      name: "断开: the editor says no service is in use",
      fToken: true,
      next: async (p: Popup) => {
        p.button("断开")!.click();
        await until("no service in use", () => p.backend.currentRecord().kind === "none");
        await until("the editor's service-down state", () => p.host.querySelector(".content [data-service-down]"));
      },
      want: { fTokens: [], serviceDown: true, xAfter: [], open: null, seen: ["x"] },
    },
  ];
  it.each(cases)("$name", async ({ fToken, next, want }) => {
    const x = await remote("x", ["x-t7"]);
    const f = await remote("f", ["f-t3"]);
    const p = await popup(popupHash(x), { [x.base]: "x-t7", ...(fToken ? { [f.base]: "f-t3" } : {}) }, f.base);
    await editsOn(p, x);
    const xAsked = x.asked.length;
    await next(p, x, f);
    const visible = (sel: string) => !!p.host.querySelector(sel) && !p.host.querySelector(sel)!.closest("[hidden], [style*='display: none']");
    expect({
      fTokens: tokensAt(f),
      serviceDown: visible(".content [data-service-down]") && !visible(".org-list"),
      xAfter: [...new Set(x.asked.slice(xAsked).map((r) => r.path).filter((path) => path !== "/ws/events"))].sort(),
      open: visible(".org-toolbar .org-name") ? p.openName() : null,
      seen: [...new Set(p.seen)],
    }).toEqual({ ...want, seen: want.seen.map((n) => `${(n === "x" ? x : f).base}: ${n}-org`) });
  });
});

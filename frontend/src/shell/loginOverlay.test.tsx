// @vitest-environment happy-dom
// A connect's login screen shows over the page: the whole root on the desktop, its local backend
// and a remote that wants a login on loopback servers. What the user typed into a memory edit
// dialog and the chat composer is there while the login screen shows and after it is left.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installAnswers, startAnswers } from "../platform/testBridge";
import { loopbackFetch, startServer, type Route, type TestServer } from "../service/testServer";
import { until } from "../service/testWait";

vi.setConfig({ testTimeout: 120_000 });
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;

const answers = startAnswers({ brivok_service_status: { running: true, pid: 42, pidFile: "" } });
installAnswers(() => answers);

const servers: TestServer[] = [];
let local: TestServer;
beforeAll(async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const ok: Route = () => ({ json: {} });
  const routes: Record<string, Route> = {
    "GET /api/health": () => ({ json: { status: "ok", version: "1.0.0" } }),
    "GET /api/memories": () => ({ json: { memories: [{ id: "m1", type: "fact", content: "原来的记忆", importance_score: 0.5, created_at: "2026-01-01T00:00:00" }] } }),
  };
  local = await startServer(new Proxy(routes, { get: (r, k: string) => r[k] ?? ok, has: () => true }));
  servers.push(local);
  // The program carries the page's loopback requests; the local backend's fixed port leads to the test's server.
  vi.stubGlobal("fetch", (url: string, init?: RequestInit) => loopbackFetch(String(url).replace("http://127.0.0.1:18901", local.base), init));
}, 120_000);

afterEach(async () => {
  for (const s of servers.splice(0)) await s.close().catch(() => {});
});

const typeInto = (el: HTMLInputElement | HTMLTextAreaElement, v: string) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const q = <T extends Element>(sel: string) => document.querySelector<T>(sel);
const buttonOf = (scope: string, text: RegExp) => [...document.querySelectorAll<HTMLButtonElement>(`${scope} button`)].find((b) => text.test(b.textContent?.trim() ?? ""));
const go = (hash: string) => {
  window.location.hash = hash;
  window.dispatchEvent(new HashChangeEvent("hashchange"));
};

describe("a connect's login screen over the page", () => {
  it("keeps a memory edit dialog's text and the chat composer's, and leaving it changes nothing", async () => {
    const remote = await startServer({
      "GET /api/health": () => ({ json: { status: "ok", version: "9.9.9" } }),
      "GET /api/auth/check": () => ({ json: { authenticated: false } }),
    });
    servers.push(remote);
    const { setLanguage } = await import("../i18n");
    setLanguage("zh");
    const { AppRoot } = await import("./AppRoot");
    const { currentStamp } = await import("../service/backend/connection");
    const React = await import("react");
    const { createRoot } = await import("react-dom/client");
    window.location.hash = "#/chat";
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    root.render(React.createElement(AppRoot));

    // On the local backend: half a message in the composer, a memory's text half edited.
    await until("the chat composer", () => q("[data-testid=chat-input]") && currentStamp().server === "local", 60_000);
    typeInto(q<HTMLTextAreaElement>("[data-testid=chat-input]")!, "写了一半的话");
    go("#/memory");
    await until("the memory list", () => q("[data-memory=m1]"), 30_000);
    buttonOf("[data-memory=m1]", /^$/)!.click();
    await until("the edit dialog", () => q("#mem-content"));
    typeInto(q<HTMLTextAreaElement>("#mem-content")!, "改了一半的记忆");
    const typed = () => ({
      chat: q<HTMLTextAreaElement>("[data-testid=chat-input]")?.value ?? null,
      memory: q<HTMLTextAreaElement>("#mem-content")?.value ?? null,
    });
    await until("the typed texts", () => typed().chat === "写了一半的话" && typed().memory === "改了一半的记忆");

    // The backend stops; the top bar's 刷新 finds it down and offers 连接服务.
    await local.close();
    buttonOf(".topbar", /^刷新$/)!.click();
    await until("连接服务 offered", () => buttonOf(".topbar-right", /^连接服务$/), 30_000);
    const before = currentStamp();

    // 连接服务 to a service that wants a login: its login screen shows over the page.
    buttonOf(".topbar-right", /^连接服务$/)!.click();
    await until("the connect dialog", () => q("#connect-dialog input"));
    typeInto(q<HTMLInputElement>("#connect-dialog input")!, remote.base);
    await until("the address typed", () => q<HTMLInputElement>("#connect-dialog input")!.value === remote.base);
    q<HTMLButtonElement>("#connect-dialog button.btn.primary")!.click();
    await until("the login screen", () => q("form.login"), 30_000);
    expect(typed()).toEqual({ chat: "写了一半的话", memory: "改了一半的记忆" });

    // Leaving it: everything typed is still there, and the page is where it was.
    buttonOf("form.login", /^切换服务器$/)!.click();
    await until("the login screen gone", () => !q("form.login"));
    expect(typed()).toEqual({ chat: "写了一半的话", memory: "改了一半的记忆" });
    expect(currentStamp()).toEqual(before);
    root.unmount();
  });
});

// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { mount } from "../../ui/testMount";
import { setLanguage } from "../../i18n";
import { getToasts, toastDismiss } from "../../platform/notify";
import { McpView } from "./McpView";

setLanguage("zh");

afterEach(async () => {
  for (const x of getToasts()) toastDismiss(x.id);
});

async function type(sel: string, value: string) {
  const el = document.querySelector<HTMLInputElement | HTMLTextAreaElement>(sel)!;
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const click = (sel: string) => act(async () => document.querySelector<HTMLElement>(sel)!.click());

function fakeBackend(addAnswer: unknown) {
  const seen: string[] = [];
  const fetchImpl = async (url: string, init?: RequestInit) => {
    const path = url.replace("http://b", "");
    seen.push(`${init?.method ?? "GET"} ${path}`);
    const body = path === "/api/mcp/servers" ? { servers: [], mcp_enabled: false } : addAnswer;
    return new Response(JSON.stringify(body), { status: 200 });
  };
  return { seen, fetchImpl };
}

describe("MCP view", () => {
  it("a stopped service shows the shared stopped state", async () => {
    const host = await mount(<McpView serviceRunning={false} apiBaseUrl="http://b" />);
    expect(host.querySelector("[data-service-down]")?.textContent).toContain("后端服务未启动，请启动后再进行使用");
  });

  it("an add whose automatic connection failed: error toast, form closed, list reloaded", async () => {
    const b = fakeBackend({ status: "ok", connect_result: { connected: false, error: "spawn failed" } });
    const host = await mount(<McpView serviceRunning apiBaseUrl="http://b" fetchImpl={b.fetchImpl} />);
    expect(host.textContent).toContain("MCP 已禁用");
    await click("[data-action=mcp-add]");
    await type("#mcp-name", "fs");
    await type("#mcp-command", "npx");
    await click("[data-action=mcp-submit]");
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(document.querySelector("#mcp-name")).toBeNull();
    expect(b.seen).toEqual(["GET /api/mcp/servers", "POST /api/mcp/servers/add", "GET /api/mcp/servers"]);
    expect(getToasts().map((x) => [x.kind, x.text])).toEqual([["error", "✅ 已添加 fs\n⚠️ 自动连接失败: spawn failed"]]);
  });

  it("a second submit while the add is on its way sends nothing", async () => {
    const seen: string[] = [];
    let answer!: () => void;
    const fetchImpl = async (url: string, init?: RequestInit) => {
      const path = url.replace("http://b", "");
      seen.push(`${init?.method ?? "GET"} ${path}`);
      if (path === "/api/mcp/servers/add") await new Promise<void>((r) => (answer = r));
      return new Response(JSON.stringify(path === "/api/mcp/servers" ? { servers: [] } : { status: "ok" }), { status: 200 });
    };
    await mount(<McpView serviceRunning apiBaseUrl="http://b" fetchImpl={fetchImpl} />);
    await click("[data-action=mcp-add]");
    await type("#mcp-name", "fs");
    await type("#mcp-command", "npx");
    // Two quick clicks: the second lands before the button is redrawn disabled.
    await act(async () => {
      const b = document.querySelector<HTMLElement>("[data-action=mcp-submit]")!;
      b.click();
      b.click();
    });
    await click("[data-action=mcp-submit]");
    expect(seen.filter((x) => x.startsWith("POST"))).toEqual(["POST /api/mcp/servers/add"]);
    await act(async () => answer());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(document.querySelector("#mcp-name")).toBeNull();
    expect(seen.filter((x) => x.startsWith("POST"))).toEqual(["POST /api/mcp/servers/add"]);
  });

  it("a refused name keeps the form open and sends nothing", async () => {
    const b = fakeBackend({});
    await mount(<McpView serviceRunning apiBaseUrl="http://b" fetchImpl={b.fetchImpl} />);
    await click("[data-action=mcp-add]");
    await type("#mcp-name", "a.b");
    await click("[data-action=mcp-submit]");
    expect(document.querySelector("#mcp-name")).not.toBeNull();
    expect(b.seen).toEqual(["GET /api/mcp/servers"]);
    expect(getToasts().map((x) => x.text)).toEqual(["名称只能包含字母、数字、下划线和短横线"]);
  });
});

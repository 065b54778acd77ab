// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { closeConfirm, getToasts, toastDismiss } from "../../platform/notify";
import { loopbackFetch, startServer, type TestServer } from "../../service/testServer";
import { mount } from "../../ui/testMount";
import { MemoryView } from "./MemoryView";
import { untilRendered } from "../../service/testWait";

setLanguage("zh");
vi.setConfig({ testTimeout: 60000 });

let srv: TestServer | null = null;
afterEach(async () => {
  for (const x of getToasts()) toastDismiss(x.id);
  await srv?.close();
  srv = null;
});

const MEMORIES: Array<Record<string, unknown>> = [
  { id: "m1", type: "fact", content: "喝茶", importance_score: 0.8, created_at: "2026-01-02T03:04:00" },
  { id: "m2", type: "preference", content: "早起" },
  { id: "m3", type: "fact", content: "散步", importance_score: null },
];

/** A loopback backend holding the memories; search filters by content. */
async function backend(stats: Record<string, unknown>, memories = MEMORIES) {
  const state = { memories: structuredClone(memories), deleted: [] as string[][] };
  srv = await startServer({
    "GET /api/memories": (req) => {
      const search = new URL(req.url ?? "", "http://x").searchParams.get("search") ?? "";
      return { json: { memories: state.memories.filter((m) => String(m.content).includes(search)) } };
    },
    "GET /api/memories/stats": () => ({ json: stats }),
    "GET /api/memories/review/status": () => ({ json: { status: "idle" } }),
    "POST /api/memories/batch-delete": (_req, body) => {
      const ids = JSON.parse(body).ids as string[];
      state.deleted.push(ids);
      state.memories = state.memories.filter((m) => !ids.includes(String(m.id)));
      return { json: { status: "ok" } };
    },
  });
  return state;
}

const until = untilRendered;

const rows = (host: HTMLElement) => [...host.querySelectorAll("tr[data-memory]")].map((r) => r.getAttribute("data-memory"));

describe("memory view", () => {
  it("draws memories and statistics that carry no score", async () => {
    await backend({ total: 3, by_type: { fact: 2, preference: 1 } });
    const host = await mount(<MemoryView serviceRunning apiBaseUrl={srv!.base} fetchImpl={loopbackFetch} />);
    await until(() => rows(host).length === 3 && !!host.querySelector("[data-stat=avg]"));
    const scores = [...host.querySelectorAll("tr[data-memory]")].map((r) => r.children[3].textContent);
    expect(scores).toEqual(["0.80", "-", "-"]);
    expect(host.querySelector("[data-stat=avg]")!.textContent).toBe("-");
    expect(host.querySelector("[data-stat=total]")!.textContent).toBe("3");
  });

  it("a batch delete sends only the selected memories the list still shows", async () => {
    const scored = MEMORIES.map((m) => ({ ...m, importance_score: 0.5 }));
    const state = await backend({ total: 3, avg_score: 0.5, by_type: {} }, scored);
    const host = await mount(<MemoryView serviceRunning apiBaseUrl={srv!.base} fetchImpl={loopbackFetch} />);
    await until(() => rows(host).length === 3);
    await act(async () => host.querySelector<HTMLInputElement>('th input[type="checkbox"]')!.click());
    const search = host.querySelector<HTMLInputElement>("[data-input=memory-search]")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(search, "茶");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await until(() => rows(host).join() === "m1");
    const button = host.querySelector<HTMLButtonElement>("[data-action=batch-delete]")!;
    expect(button.textContent).toContain("(1)");
    await act(async () => button.click());
    await act(async () => closeConfirm(true));
    await until(() => state.deleted.length === 1 && rows(host).length === 0);
    expect(state.deleted).toEqual([["m1"]]);
    expect(state.memories.map((m) => m.id)).toEqual(["m2", "m3"]);
  });

  it("an edit saved while a list read is on its way: the older read's answer does not bring the old text back", async () => {
    const state = await backend({ total: 3, by_type: {} });
    srv!.routes["PUT /api/memories/m2"] = (_req, body) => {
      Object.assign(state.memories[1], JSON.parse(body));
      return { json: { status: "ok" } };
    };
    // The next list read gets the list as it is, then its answer waits until released.
    let holdNext = false;
    let release = () => {};
    let delivered = false;
    const fetchImpl = async (url: string, init?: RequestInit) => {
      const r = await loopbackFetch(url, init);
      if (!holdNext || (init?.method ?? "GET") !== "GET" || !new URL(url).pathname.endsWith("/api/memories")) return r;
      holdNext = false;
      const body = await r.text();
      await new Promise<void>((go) => (release = go));
      delivered = true;
      return new Response(body, { status: r.status });
    };
    const host = await mount(<MemoryView serviceRunning apiBaseUrl={srv!.base} fetchImpl={fetchImpl} />);
    await until(() => rows(host).length === 3);
    // A read starts (the service came back, a refresh) and its answer, the list before the edit, is slow.
    holdNext = true;
    const refresh = [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.includes("刷新"))!;
    await act(async () => refresh.click());
    await until(() => !holdNext);
    await act(async () => host.querySelector<HTMLButtonElement>('[data-memory="m2"] button[title="编辑记忆"]')!.click());
    const field = document.querySelector<HTMLTextAreaElement>("#mem-content")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "晚起");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => document.querySelector<HTMLButtonElement>(".modal .dialog-foot .btn.primary")!.click());
    const content = () => host.querySelector('tr[data-memory="m2"] .mem-content')?.textContent;
    await until(() => state.memories[1].content === "晚起" && content() === "晚起" && !document.querySelector("#mem-content"));
    release();
    await until(() => delivered);
    // What the view does with the held answer happens within its chain of promises.
    await act(async () => {
      for (let i = 0; i < 100; i++) await Promise.resolve();
    });
    expect(content()).toBe("晚起");
  });
});

// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { closeConfirm, getToasts, toastDismiss } from "../../platform/notify";
import { loopbackFetch, startServer, type TestServer } from "../../service/testServer";
import { mount } from "../../ui/testMount";
import { MemoryView } from "./MemoryView";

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

const until = (ok: () => boolean) =>
  vi.waitFor(
    async () => {
      await act(async () => {});
      expect(ok()).toBe(true);
    },
    { timeout: 20000, interval: 20 },
  );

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
});

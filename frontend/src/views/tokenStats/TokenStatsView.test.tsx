// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { TokenStatsView } from "./TokenStatsView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const roots: Array<ReturnType<typeof createRoot>> = [];
beforeAll(() => setLanguage("zh"));
afterEach(() => {
  act(() => roots.splice(0).forEach((r) => r.unmount()));
  document.body.innerHTML = "";
});

function fetchFailing(failing: (u: URL) => boolean) {
  return async (url: string) => {
    const u = new URL(url);
    if (failing(u)) return new Response("{}", { status: 500 });
    const p = u.pathname;
    const data = p.endsWith("/total") ? { total_tokens: 2_500_000, total_input: 2_000_000, total_output: 500_000, request_count: 12, total_cost: 0.005 }
      : p.endsWith("/timeline") ? [{ time_bucket: "2026-01-01", total_input: 1, total_output: 1, total_tokens: 2 }]
      : p.endsWith("/sessions") ? [{ session_id: "conv-1", total_tokens: 5, request_count: 1, total_cost: 0, endpoints: "x", last_call: null }]
      : [{ group_key: `${u.searchParams.get("group_by")}-row`, total_tokens: 5, request_count: 1, total_cost: 2 }];
    return Response.json({ data });
  };
}

async function mount(fetchImpl: ReturnType<typeof fetchFailing>, running = true) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  roots.push(root);
  await act(async () => root.render(<TokenStatsView serviceRunning={running} apiBaseUrl="http://b" fetchImpl={fetchImpl} />));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  return host;
}

describe("token statistics view", () => {
  it("renders the four other panels when one request fails", async () => {
    const host = await mount(fetchFailing((u) => u.searchParams.get("group_by") === "operation_type"));
    expect(host.querySelector("#ts-cards")!.textContent).toContain("2.5M");
    expect(host.querySelector("#ts-cards")!.textContent).toContain("¥0.005000");
    expect(host.querySelectorAll("#ts-timeline .ts-bar").length).toBe(1);
    expect(host.querySelector("#ts-endpoints")!.textContent).toContain("endpoint_name-row");
    expect(host.querySelector("#ts-sessions")!.textContent).toContain("conv-1");
    expect(host.querySelector("#ts-operations .ts-error")).not.toBeNull();
    expect(host.querySelector("#ts-failed")).toBeNull();
  });

  it("marks the view failed only when all five fail", async () => {
    const host = await mount(fetchFailing(() => true));
    expect(host.querySelector("#ts-failed")).not.toBeNull();
    expect(host.querySelector("#ts-cards")).toBeNull();
  });

  it("shows the service-down state without the service", async () => {
    const host = await mount(fetchFailing(() => false), false);
    expect(host.querySelector("[data-service-down]")!.textContent).toContain("后端服务未启动，请启动后再进行使用");
  });
});

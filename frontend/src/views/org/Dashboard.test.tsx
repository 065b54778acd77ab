// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { mount } from "../../ui/testMount";
import { setLanguage } from "../../i18n";
import { Dashboard } from "./Dashboard";
import { nodeNamer } from "./dashboard";
import { Blackboard } from "./LivePanels";
import type { OrgApi } from "./api";

setLanguage("zh");

describe("the dashboard", () => {
  it("shows the status distribution, the task flow by outcome, node names and blackboard times", async () => {
    const now = Date.UTC(2026, 0, 1, 12);
    const root = await mount(
      <Dashboard
        now={now}
        nameOf={nodeNamer([{ id: "node_x", role_title: "技术总监" }])}
        onSelectNode={() => {}}
        stats={{
          node_count: 1,
          node_stats: { idle: 1, busy: 2 },
          per_node: [{ id: "node_x" }],
          recent_tasks: [{ id: "t", title: "上线", status: "delivered", assignee_node_id: "node_x" }],
          recent_blackboard: [{ content: "决定上线", created_at: now / 1000 - 120 }],
        }}
      />,
    );
    const text = (sel: string) => [...root.querySelectorAll(sel)].map((e) => e.textContent?.replace(/\s+/g, " ").trim());
    expect(text(".org-distribution li")).toEqual(["空闲1", "忙碌2"]);
    expect(text(".org-matrix-cell")).toEqual(["技术总监"]);
    expect(text(".org-flow-head")).toEqual(["已交付 1", "已验收 0", "已打回 0", "已超时 0", "进行中 0"]);
    expect(text(".org-flow-col[data-outcome=delivered] li")).toEqual(["上线 · 技术总监"]);
    expect(text("time")).toEqual(["2分钟前"]);
  });
});

describe("the blackboard", () => {
  it("shows each entry's time", async () => {
    const at = Date.now() - 3 * 3600_000;
    const api = { memory: async () => [{ id: "m1", content: "定价已定", memory_type: "decision", scope: "org", created_at: at / 1000 }] } as unknown as OrgApi;
    const root = await mount(<Blackboard api={api} orgId="o" tick={0} />);
    await vi.waitFor(() => expect(root.querySelector(".org-board li time")).not.toBeNull(), { timeout: 10_000 });
    const time = root.querySelector(".org-board li time");
    expect(time?.textContent?.trim()).toBe("3小时前");
    expect(time?.getAttribute("datetime")).toBe(new Date(at).toISOString());
  });
});

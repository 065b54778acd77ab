import { describe, expect, it } from "vitest";
import { COLORS, eventEffect, FeedEntry, findEdgeId, FlashBoard, historyToFeed, isForOrg, pushFeed } from "./live";

describe("event effects", () => {
  const cases: Array<[string, Record<string, unknown>, ReturnType<typeof eventEffect>]> = [
    ["org:task_delegated", { from_node: "a", to_node: "b" }, { feed: true, flash: { from: "a", to: "b", color: COLORS.primary } }],
    ["org:task_delivered", { from_node: "b", to_node: "a" }, { feed: true, flash: { from: "b", to: "a", color: COLORS.ok } }],
    ["org:task_accepted", { accepted_by: "a", from_node: "b" }, { feed: true, flash: { from: "a", to: "b", color: "#22c55e" } }],
    ["org:task_rejected", { rejected_by: "a", from_node: "b" }, { feed: true, flash: { from: "a", to: "b", color: COLORS.danger } }],
    ["org:message", { from_node: "a", to_node: "b" }, { feed: true, flash: { from: "a", to: "b", color: "#a78bfa" } }],
    ["org:blackboard_update", {}, { feed: true, reloadBlackboard: true }],
    ["org:meeting_round", {}, { feed: true }],
    ["org:node_status", { node_id: "a", status: "busy", current_task: "t" }, { feed: true, nodeStatus: { node: "a", status: "busy", currentTask: "t" } }],
    ["org:node_status", { node_id: "a", status: "idle" }, { feed: false, nodeStatus: { node: "a", status: "idle", currentTask: undefined } }],
    ["org:unknown", {}, null],
  ];
  it.each(cases)("%s %j", (event, data, want) => expect(eventEffect({ event, data })).toEqual(want));

  it("counts only events of the open organisation", () => {
    expect(isForOrg({ event: "org:message", data: { org_id: "o1" } }, "o1")).toBe(true);
    expect(isForOrg({ event: "org:message", data: { org_id: "o2" } }, "o1")).toBe(false);
    expect(isForOrg({ event: "org:message", data: {} }, "o1")).toBe(false);
  });

  it("finds the edge in either direction", () => {
    const edges = [{ id: "e1", source: "a", target: "b" }];
    expect(findEdgeId(edges, "b", "a")).toBe("e1");
    expect(findEdgeId(edges, "a", "c")).toBeNull();
  });
});

describe("edge flashes", () => {
  function board() {
    let now = 0;
    const timers: Array<{ at: number; fn: () => void }> = [];
    const b = new FlashBoard({ setTimeout: (fn, ms) => timers.push({ at: now + ms, fn }), now: () => now }, () => {});
    const advance = (ms: number) => {
      now += ms;
      for (const t of timers.filter((t) => t.at <= now)) {
        timers.splice(timers.indexOf(t), 1);
        t.fn();
      }
    };
    return { b, advance };
  }

  it("clears after 5 s and counts each flash", () => {
    const { b, advance } = board();
    b.flash("e1", "red");
    advance(4999);
    expect(b.flashes.has("e1")).toBe(true);
    advance(1);
    expect(b.flashes.has("e1")).toBe(false);
    expect(b.counters.get("e1")).toBe(1);
  });

  it("a flash refreshed within 4.5 s outlives the first timer", () => {
    const { b, advance } = board();
    b.flash("e1", "red");
    advance(3000);
    b.flash("e1", "blue");
    advance(2000); // first timer: refreshed 2 s ago, stays
    expect(b.flashes.get("e1")?.color).toBe("blue");
    advance(3000); // second timer at 8 s
    expect(b.flashes.has("e1")).toBe(false);
    expect(b.counters.get("e1")).toBe(2);
  });
});

describe("history conversion", () => {
  const cases: Array<[string, string | null, string | undefined]> = [
    ["node_activated", "org:node_status", "busy"],
    ["node_status_change", "org:node_status", undefined],
    ["task_completed", "org:task_complete", "idle"],
    ["task_assigned", "org:task_delegated", undefined],
    ["task_failed", "org:node_status", "error"],
    ["blackboard_write", "org:blackboard_update", undefined],
    ["conflict_detected", "org:deadlock", undefined],
    ["heartbeat_decision", "org:heartbeat_done", undefined],
    ["tools_granted", "org:node_status", undefined],
    ["meeting_started", "org:meeting_started", undefined],
    ["something_else", null, undefined],
  ];
  it.each(cases)("%s -> %s", (type, event, status) => {
    const feed = historyToFeed([{ event_type: type, actor: "n1", data: { x: 1 }, timestamp: 10 }], "o1");
    if (event === null) return expect(feed).toEqual([]);
    expect(feed).toHaveLength(1);
    expect(feed[0].event).toBe(event);
    expect(feed[0].data).toMatchObject({ x: 1, org_id: "o1", node_id: "n1" });
    expect(feed[0].data.status).toBe(status);
  });

  it("sorts newest first", () => {
    const feed = historyToFeed(
      [
        { event_type: "broadcast", timestamp: 1 },
        { event_type: "broadcast", timestamp: 3 },
        { event_type: "broadcast", timestamp: "1970-01-01T00:00:02Z" },
      ],
      "o",
    );
    expect(feed.map((f) => f.time)).toEqual([3000, 2000, 1000]);
  });

  it("keeps at most 200 feed entries, newest first", () => {
    let feed: FeedEntry[] = [];
    for (let i = 0; i < 205; i++) feed = pushFeed(feed, { id: String(i), time: i, event: "org:broadcast", data: {} });
    expect(feed).toHaveLength(200);
    expect(feed[0].id).toBe("204");
    expect(feed[199].id).toBe("5");
  });
});

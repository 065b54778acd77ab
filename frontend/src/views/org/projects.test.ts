import { describe, expect, it } from "vitest";
import { ganttAxis, newTaskBody, ProjectTask, sortTasks, summarize, taskActions } from "./projects";

const task = (id: string, status: ProjectTask["status"], created_at?: number): ProjectTask => ({ id, title: id, status, created_at });

describe("tasks", () => {
  it("sorts by status order, then creation time", () => {
    const got = sortTasks([task("a", "accepted", 1), task("b", "todo", 5), task("c", "todo", 2), task("d", "blocked", 0)]);
    expect(got.map((t) => t.id)).toEqual(["c", "b", "a", "d"]);
  });

  it("summarises a project", () => {
    const s = summarize([task("a", "accepted"), task("b", "rejected"), task("c", "blocked"), task("d", "todo")]);
    expect(s).toEqual({ total: 4, done: 1, inProgress: 0, delivered: 0, todo: 1, blocked: 2, percent: 25 });
    expect(summarize([]).percent).toBe(0);
  });

  const actions: Array<[ProjectTask["status"], boolean, string[]]> = [
    ["todo", false, ["dispatch", "delete"]],
    ["todo", true, ["dispatch", "start:in_progress", "delete"]],
    ["in_progress", false, ["autoNote", "delete"]],
    ["delivered", false, ["accept:accepted", "reject:rejected", "delete"]],
    ["rejected", false, ["redispatch:in_progress", "delete"]],
    ["blocked", true, ["redispatch:in_progress", "delete"]],
    ["accepted", false, ["delete"]],
  ];
  it.each(actions)("%s (board %s)", (status, board, want) => {
    expect(taskActions(status, board).map((a) => (a.kind === "status" ? `${a.label}:${a.status}` : a.kind))).toEqual(want);
  });

  it("a task without an assignee sends null", () => {
    expect(newTaskBody(" Write ", "", "")).toEqual({ title: "Write", description: "", assignee_node_id: null, status: "todo" });
    expect(newTaskBody("W", "d", "node_1").assignee_node_id).toBe("node_1");
  });
});

describe("Gantt axis", () => {
  const DAY = 86_400_000;
  it("spans 7 days from now without dates", () => {
    const a = ganttAxis([], 1000);
    expect([a.start, a.end]).toEqual([1000, 1000 + 7 * DAY]);
    expect(a.labels.length).toBeLessThanOrEqual(9);
  });
  it("spans the tasks' dates with at most about 8 labels", () => {
    const now = 100 * DAY;
    const a = ganttAxis([task("a", "todo", (now - 60 * DAY) / 1000)], now);
    expect(a.start).toBe(now - 60 * DAY);
    expect(a.end).toBe(now);
    expect(a.labels.length).toBeLessThanOrEqual(9);
    expect(a.labels.length).toBeGreaterThanOrEqual(6);
  });
});

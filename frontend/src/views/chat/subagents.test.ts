import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { t } from "../../i18n";
import { runOrgCommand } from "./orgCommand";
import { SubAgentTracker, delegatedAgents } from "./subagents";
import type { SubTask } from "./types";

const SLOW_LINE = t("chat.org.slow");

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const task = (status: SubTask["status"]): SubTask => ({ name: "coder", status });

function tracker(answers: SubTask[][]) {
  let calls = 0;
  const t = new SubAgentTracker({
    fetchTasks: async () => answers[Math.min(calls++, answers.length - 1)],
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
    changed: () => {},
  });
  return { t, calls: () => calls };
}

describe("sub-agent tracking", () => {
  it("names the delegated agents", () => {
    expect(delegatedAgents("delegate_to_agent", { agent_id: "coder" }, 1)).toEqual(["coder"]);
    expect(delegatedAgents("delegate_parallel", { tasks: [{ agent_id: "a" }, { agent_id: "b" }, {}] }, 1)).toEqual(["a", "b"]);
    expect(delegatedAgents("spawn_agent", { inherit_from: "base", agent_id: "x" }, 1)).toEqual(["base"]);
    expect(delegatedAgents("spawn_agent", {}, 7)).toEqual(["spawn_7"]);
    expect(delegatedAgents("create_agent", { name: "写手" }, 1)).toEqual(["写手"]);
  });

  it("polls 500 ms after the start, then every 2 s until every task finished", async () => {
    const { t, calls } = tracker([[task("running")], [task("running")], [task("completed")]]);
    t.start(["coder"], "写代码");
    await vi.advanceTimersByTimeAsync(499);
    expect(calls()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls()).toBe(1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(calls()).toBe(3);
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls()).toBe(3);
    expect(t.agents).toMatchObject([{ agentId: "coder", status: "delegating", reason: "写代码" }]);
  });

  it("the tool's end marks the agents, fetches once and clears the panel 5 s after all finished", async () => {
    const { t } = tracker([[task("completed")]]);
    t.start(["coder"], "");
    t.end(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.agents[0].status).toBe("error");
    expect(t.tasks).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.agents).toEqual([]);
    expect(t.tasks).toEqual([]);
  });

  it("after the stream, running tasks are polled for at most 600 s", async () => {
    const { t, calls } = tracker([[task("running")]]);
    t.start(["coder"], "");
    t.end(false);
    await vi.advanceTimersByTimeAsync(0);
    t.streamEnded();
    await vi.advanceTimersByTimeAsync(700_000);
    expect(calls()).toBeGreaterThan(250);
    expect(calls()).toBeLessThanOrEqual(302);
    const before = calls();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls()).toBe(before);
  });

  // The delegation's end never arrives: a stop ends the polling at once, any
  // other end of the stream bounds it to 600 s.
  it.each([
    ["a stop", (t: SubAgentTracker) => t.stop(), 0],
    ["the stream's end", (t: SubAgentTracker) => t.streamEnded(), 300],
  ])("a delegation cut short by %s polls no longer than that", async (_n, end, maxPolls) => {
    const { t, calls } = tracker([[]]);
    t.start(["coder"], "");
    await vi.advanceTimersByTimeAsync(2500);
    const before = calls();
    end(t);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(calls() - before).toBeLessThanOrEqual(maxPolls + 1);
    const after = calls();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls()).toBe(after);
    expect(t.delegating).toBe(false);
  });
});

describe("organisation command", () => {
  function run(post: Record<string, unknown>, polls: Array<Record<string, unknown>>, events: Array<[number, string, Record<string, unknown>]> = []) {
    const out = { progress: [] as string[], final: "", failed: "", polled: 0 };
    let handler: ((e: string, d: unknown) => void) | null = null;
    const done = runOrgCommand({
      post: async () => post,
      poll: async () => polls[Math.min(out.polled++, polls.length - 1)],
      onWs: (h) => ((handler = h), () => (handler = null)),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      now: () => Date.now(),
      progress: (t) => out.progress.push(t),
      finish: (t) => (out.final = t),
      fail: (t) => (out.failed = t),
    }, { id: "o1", name: "研发部" }, null, "开会");
    for (const [at, ev, data] of events) setTimeout(() => handler?.(ev, data), at);
    return { out, done, listening: () => handler !== null };
  }

  it("progress lines from the socket, polling every 5 s, a slow line after 60 s without progress", async () => {
    const r = run({ command_id: "c1" }, [...Array(14).fill({ status: "running" }), { status: "done", result: { result: "好了" } }],
      [[1000, "org:node_status", { org_id: "o1", status: "busy", node_id: "ceo" }], [2000, "org:node_status", { org_id: "other", status: "busy", node_id: "x" }]]);
    await vi.advanceTimersByTimeAsync(75_000);
    await r.done;
    expect(r.out.polled).toBe(15);
    expect(r.out.progress.at(-1)).toBe(`> 🟢 **ceo** 开始处理\n> ${SLOW_LINE}`);
    expect(r.out.final).toBe(`> 🟢 **ceo** 开始处理\n> ${SLOW_LINE}\n\n---\n\n**[研发部]** 好了`);
    expect(r.listening()).toBe(false);
  });

  it("org:command_done ends the wait; a direct answer needs no polling; a failure is reported", async () => {
    const a = run({ command_id: "c9" }, [{ status: "running" }], [[1500, "org:command_done", { org_id: "o1", command_id: "c9", result: { result: "完成" } }]]);
    await vi.advanceTimersByTimeAsync(2000);
    await a.done;
    expect(a.out.final).toBe("---\n\n**[研发部]** 完成");
    const b = run({ result: "直接结果" }, []);
    await b.done;
    expect(b.out.final).toBe("---\n\n**[研发部]** 直接结果");
    const failed = runOrgCommand({
      post: async () => { throw new Error("HTTP 500: boom"); },
      poll: async () => ({}), onWs: () => () => {}, setTimeout, clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      now: Date.now, progress: () => {}, finish: () => {}, fail: (t) => void (b.out.failed = t),
    }, { id: "o1", name: "x" }, null, "y");
    await failed;
    expect(b.out.failed).toBe("组织命令失败: HTTP 500: boom");
  });
});

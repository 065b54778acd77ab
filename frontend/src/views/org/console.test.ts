import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { CommandRun, ConsoleSession, conversationId, directText, historyMessages, longRunningText, progressLine, quoted, storable } from "./console";

describe("console texts", () => {
  it("separates the organisation's and each node's conversation", () => {
    expect(conversationId("o1")).toBe("org_o1");
    expect(conversationId("o1", "n2")).toBe("org_o1_node_n2");
  });

  const lines: Array<[string, Record<string, unknown>, string | null]> = [
    ["org:node_status", { node_id: "ceo", status: "busy", current_task: "x".repeat(70) }, `[START] **ceo** 开始处理：${"x".repeat(60)}`],
    ["org:node_status", { node_id: "ceo", status: "busy" }, "[START] **ceo** 开始处理"],
    ["org:node_status", { node_id: "ceo", status: "idle" }, "[DONE] **ceo** 完成"],
    ["org:node_status", { node_id: "ceo", status: "error" }, "[ERR] **ceo** 出错"],
    ["org:node_status", { node_id: "ceo", status: "waiting" }, null],
    ["org:task_delegated", { from_node: "a", to_node: "b", task: "y".repeat(55) }, `[TASK] **a** → **b** 分配任务：${"y".repeat(50)}`],
    ["org:task_complete", { node_id: "b" }, "[OK] **b** 任务完成"],
    ["org:blackboard_update", { node_id: "b" }, "[NOTE] **b** 更新黑板"],
    ["org:message", {}, null],
  ];
  it.each(lines)("%s %j", (ev, d, want) => expect(progressLine(ev, d)).toBe(want));

  it("progress lines and notes follow the page's language", async () => {
    await setLanguage("en");
    try {
      expect(progressLine("org:node_status", { node_id: "ceo", status: "busy", current_task: "plan" })).toBe("[START] **ceo** started: plan");
      expect(progressLine("org:task_delegated", { from_node: "a", to_node: "b", task: "go" })).toBe("[TASK] **a** → **b** assigned: go");
      expect(longRunningText()).toBe("... This takes a while; the organisation is still working...");
    } finally {
      await setLanguage("zh");
    }
  });

  it("quotes the last 8 lines", () => {
    const q = quoted(Array.from({ length: 10 }, (_, i) => `l${i}`)).split("\n");
    expect(q).toEqual(["> l2", "> l3", "> l4", "> l5", "> l6", "> l7", "> l8", "> l9"]);
  });

  it("reads history with the assistant as default role", () => {
    expect(historyMessages({ messages: [{ content: "hi" }, { role: "user", content: "yo", id: "m1" }] })).toMatchObject([
      { role: "assistant", content: "hi" },
      { role: "user", content: "yo", id: "m1" },
    ]);
    expect(historyMessages(null)).toEqual([]);
  });

  it("answers without a command id show result, error or the JSON", () => {
    expect(directText({ result: "ok" })).toBe("ok");
    expect(directText({ error: "bad" })).toBe("bad");
    expect(directText({ x: 1 })).toBe('{"x":1}');
  });

  it("stores only finished messages with text", () => {
    expect(
      storable([
        { id: "1", role: "user", content: "a", timestamp: 0 },
        { id: "2", role: "assistant", content: "…", timestamp: 0, streaming: true },
        { id: "3", role: "system", content: "", timestamp: 0 },
      ]),
    ).toEqual([{ role: "user", content: "a" }]);
  });
});

describe("a command run", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function run(post: () => Promise<Record<string, unknown>>, poll: () => Promise<Record<string, unknown>>) {
    const texts: string[] = [];
    const r = new CommandRun(
      { post, poll, setInterval: (fn, ms) => setInterval(fn, ms), clearInterval: (h) => clearInterval(h as never), now: () => Date.now() },
      (t) => texts.push(t),
    );
    return { r, texts };
  }

  it("ends with the progress quotes, a rule and the result when its done event arrives", async () => {
    const { r, texts } = run(async () => ({ command_id: "c1" }), async () => ({ status: "running" }));
    await r.start("go", null);
    r.event("org:node_status", { node_id: "ceo", status: "busy" });
    expect(texts.at(-1)).toBe("> [START] **ceo** 开始处理");
    r.event("org:command_done", { command_id: "other" });
    expect(r.running).toBe(true);
    r.event("org:command_done", { command_id: "c1", result: { result: "all done" } });
    expect(await r.done).toEqual({ text: "> [START] **ceo** 开始处理\n\n---\n\nall done", failed: false });
  });

  it("polls every 5 s until done and notes a long run after 60 s without news", async () => {
    let polls = 0;
    const { r, texts } = run(
      async () => ({ command_id: "c1" }),
      async () => (++polls >= 14 ? { status: "error", error: "boom" } : { status: "running" }),
    );
    await r.start("go", "n1");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(texts.at(-1)).toContain(longRunningText());
    await vi.advanceTimersByTimeAsync(10_000);
    expect((await r.done).text).toBe("boom");
    expect(polls).toBe(14);
  });

  it("a failed post becomes the send failure text", async () => {
    const { r } = run(async () => {
      throw new Error("HTTP 500");
    }, async () => ({}));
    await r.start("go", null);
    expect(await r.done).toEqual({ text: "发送失败: HTTP 500", failed: true });
  });
});

describe("a console session", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function rig(opts: { history?: (conv: string) => Promise<unknown> } = {}) {
    const stored: Array<[string, Array<{ role: string; content: string }>]> = [];
    const appended: Array<[string, Array<{ role: string; content: string }>]> = [];
    let polls = 0;
    let done = false;
    const deps = {
      history: opts.history ?? (async () => ({ messages: [] })),
      store: async (conv: string, m: Array<{ role: string; content: string }>, replace?: boolean) =>
        void (replace === false ? appended : stored).push([conv, m]),
      clear: async () => {},
      post: async () => ({ command_id: "c1" }),
      poll: async () => {
        polls += 1;
        return done ? { status: "done", result: { result: "ok" } } : { status: "running" };
      },
      setInterval: (fn: () => void, ms: number) => setInterval(fn, ms),
      clearInterval: (h: unknown) => clearInterval(h as never),
      setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
      now: () => Date.now(),
      thinking: "思考中...",
    };
    return { deps, stored, appended, polls: () => polls, finish: () => (done = true) };
  }

  it("stores a finished command under its own conversation, whatever opened since", async () => {
    const r = rig({ history: async (c) => ({ messages: [{ role: "user", content: `old of ${c}` }] }) });
    const a = new ConsoleSession("org_o_node_a", "a", r.deps);
    await a.load();
    const sent = a.send("plan");
    await vi.advanceTimersByTimeAsync(0);
    // The console turns to node b while a's command runs.
    const b = new ConsoleSession("org_o_node_b", "b", r.deps);
    await b.load();
    r.finish();
    await vi.advanceTimersByTimeAsync(5100);
    await sent;
    await vi.advanceTimersByTimeAsync(200);
    expect(r.stored).toEqual([]);
    expect(r.appended).toEqual([["org_o_node_a", [{ role: "user", content: "plan" }, { role: "assistant", content: "ok" }]]]);
  });

  it("closing mid-command keeps waiting: the result is stored with the exchange, and the session is let go only then", async () => {
    const r = rig();
    let idle = 0;
    const s = new ConsoleSession("org_o_node_a", "a", r.deps, () => idle++);
    await s.load();
    const sent = s.send("plan");
    await vi.advanceTimersByTimeAsync(5100);
    s.event("org:node_status", { node_id: "a", status: "busy" });
    s.close();
    expect(idle).toBe(0);
    r.finish();
    await vi.advanceTimersByTimeAsync(5000);
    await sent;
    await vi.advanceTimersByTimeAsync(200);
    expect(r.appended).toEqual([["org_o_node_a", [{ role: "user", content: "plan" }, { role: "assistant", content: "> [START] **a** 开始处理\n\n---\n\nok" }]]]);
    expect(idle).toBe(1);
    const polls = r.polls();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(r.polls()).toBe(polls);
  });

  it("a history that answers after the user sent keeps the new messages after it", async () => {
    let answer!: (v: unknown) => void;
    const r = rig({ history: () => new Promise((res) => (answer = res)) });
    const s = new ConsoleSession("org_o", null, r.deps);
    void s.load();
    void s.send("go");
    await vi.advanceTimersByTimeAsync(0);
    answer({ messages: [{ id: "h1", role: "user", content: "earlier" }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(s.state.messages.map((m) => m.content)).toEqual(["earlier", "go", "思考中..."]);
  });

  it("a store never waits on nor rewrites the stored history: only the new exchange is appended", async () => {
    let answer!: (v: unknown) => void;
    const r = rig({ history: () => new Promise((res) => (answer = res)) });
    r.deps.post = async () => ({ result: "direct" }) as never;
    const s = new ConsoleSession("org_o", null, r.deps);
    void s.load();
    await s.send("go");
    await vi.advanceTimersByTimeAsync(200);
    answer({ messages: [{ id: "h1", role: "user", content: "earlier" }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(r.stored).toEqual([]);
    expect(r.appended.map(([, m]) => m.map((x) => x.content))).toEqual([["go", "direct"]]);
    expect(s.state.messages.map((m) => m.content)).toEqual(["earlier", "go", "direct"]);
  });

  // A load that failed (HTTP 504), or answered without a history: the stored history is never rewritten.
  const failedLoads: Array<[string, number, string[], string[]]> = [
    ["one failed load", 1, [], ["go", "ok"]],
    ["the load keeps failing", Infinity, [], ["go", "ok"]],
  ];
  it.each(failedLoads)("%s: only the new exchange is appended", async (_n, failures, replaced, appended) => {
    let calls = 0;
    const r = rig({
      history: async () => {
        if (calls++ < failures) throw new Error("HTTP 504: Gateway Timeout");
        return { messages: [{ id: "h1", role: "user", content: "earlier" }] };
      },
    });
    r.deps.post = async () => ({ result: "ok" }) as never;
    const s = new ConsoleSession("org_o", null, r.deps);
    await s.load();
    await s.send("go");
    await vi.advanceTimersByTimeAsync(200);
    expect(r.stored.map(([, m]) => m.map((x) => x.content))).toEqual(replaced.length ? [replaced] : []);
    expect(r.appended.map(([, m]) => m.map((x) => x.content))).toEqual(appended.length ? [appended] : []);
  });
});

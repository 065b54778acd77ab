import { describe, expect, it } from "vitest";
import type { StreamEvent } from "./sse";
import { AnswerState, chainFromSummary, mapHistoryMessage, type StreamHooks } from "./stream";
import type { Message } from "./types";

const base: Message = { id: "a", role: "assistant", content: "", timestamp: 1, streaming: true };
const ev = (type: string, rest: Record<string, unknown> = {}): StreamEvent => ({ type, ...rest });

function run(events: StreamEvent[], hooks: StreamHooks = {}, clock = [0]) {
  const acc = new AnswerState(() => clock[0]);
  const changed = events.map((e) => acc.apply(e, hooks));
  return { acc, msg: acc.build(base, !acc.gotDone), changed };
}

describe("stream events change the answer", () => {
  const cases: Array<[string, StreamEvent[], (m: Message) => void]> = [
    ["text_delta and text append", [ev("text_delta", { content: "你" }), ev("text", { text: "好" }), ev("text", { content: "!" })],
      (m) => expect(m.content).toBe("你好!")],
    ["error appends a marked line", [ev("text_delta", { content: "部分" }), ev("error", { message: "上游超时" })],
      (m) => expect(m.content).toBe("部分\n\n**错误**：上游超时")],
    ["iteration_start opens a group", [ev("iteration_start", { iteration: 3 })],
      (m) => expect(m.thinkingChain).toEqual([{ iteration: 3, entries: [], toolCalls: [], hasThinking: false, durationMs: 0, collapsed: false, thinkingText: "" }])],
    ["thinking without a group makes one and records a thinking entry",
      [ev("thinking_start"), ev("thinking_delta", { content: "想" }), ev("thinking_delta", { content: "一想" }), ev("thinking_end", { duration_ms: 1500 })],
      (m) => {
        expect(m.thinking).toBe("想一想");
        expect(m.thinkingChain![0]).toMatchObject({ iteration: 1, hasThinking: true, durationMs: 1500, entries: [{ kind: "thinking", content: "想一想" }] });
      }],
    ["has_thinking false adds no entry", [ev("iteration_start", { iteration: 1 }), ev("thinking_start"), ev("thinking_delta", { content: "x" }), ev("thinking_end", { has_thinking: false })],
      (m) => expect(m.thinkingChain![0].entries).toEqual([])],
    ["context_compressed starts the next group", [ev("context_compressed", { before_tokens: 90000, after_tokens: 20000 }), ev("iteration_start", { iteration: 2 })],
      (m) => expect(m.thinkingChain![0].entries).toEqual([{ kind: "compressed", beforeTokens: 90000, afterTokens: 20000 }])],
    ["chain_text is a text entry", [ev("chain_text", { content: "先查资料" })],
      (m) => expect(m.thinkingChain![0].entries).toEqual([{ kind: "text", content: "先查资料" }])],
    ["tool start and end by id", [ev("tool_call_start", { tool: "read_file", args: { path: "/a/b.txt" }, id: "t1" }), ev("tool_call_end", { tool: "read_file", id: "t1", result: "ok" })],
      (m) => {
        expect(m.toolCalls).toEqual([{ tool: "read_file", args: { path: "/a/b.txt" }, status: "done", id: "t1", result: "ok" }]);
        expect(m.thinkingChain![0].entries).toEqual([
          { kind: "tool_start", toolId: "t1", tool: "read_file", args: { path: "/a/b.txt" }, description: "Read b.txt", status: "done" },
          { kind: "tool_end", toolId: "t1", tool: "read_file", result: "ok", status: "done" },
        ]);
      }],
    ["a tool end without id closes the first running call of that name",
      [ev("tool_call_start", { tool: "grep", args: {} }), ev("tool_call_start", { tool: "grep", args: {} }), ev("tool_call_end", { tool: "grep", result: "Tool error: bad" })],
      (m) => {
        expect(m.toolCalls!.map((c) => c.status)).toEqual(["done", "running"]);
        expect(m.thinkingChain![0].entries.at(-1)).toMatchObject({ kind: "tool_end", status: "error" });
      }],
    ["plan created, step by index and by id, all finished completes it",
      [ev("plan_created", { plan: { task_summary: "写报告", steps: [{ id: "s1", description: "查" }, { id: "s2", description: "写" }] } }),
        ev("plan_step_updated", { stepIdx: 0, status: "completed" }), ev("plan_step_updated", { stepId: "s2", status: "skipped" })],
      (m) => expect(m.plan).toEqual({ taskSummary: "写报告", status: "completed", steps: [{ id: "s1", description: "查", status: "completed" }, { id: "s2", description: "写", status: "skipped" }] })],
    ["plan_cancelled", [ev("plan_created", { plan: { taskSummary: "x", steps: [] } }), ev("plan_cancelled")], (m) => expect(m.plan!.status).toBe("cancelled")],
    ["done completes a plan in progress", [ev("plan_created", { plan: { taskSummary: "x", steps: [{ description: "a" }] } }), ev("done", {})],
      (m) => {
        expect(m.plan!.status).toBe("completed");
        expect(m.streaming).toBe(false);
      }],
    ["ask_user with allow_multiple becomes one multiple-choice question",
      [ev("ask_user", { question: "选哪些？", options: [{ id: "a", label: "甲" }, { id: "b", label: "乙" }], allow_multiple: true })],
      (m) => expect(m.askUser!.questions).toEqual([{ id: "__single__", prompt: "选哪些？", options: [{ id: "a", label: "甲" }, { id: "b", label: "乙" }], allow_multiple: true }])],
    ["artifact is appended", [ev("artifact", { artifact_type: "image", file_url: "/api/files/a.png", name: "a.png", size: 10 })],
      (m) => expect(m.artifacts).toEqual([{ artifact_type: "image", file_url: "/api/files/a.png", name: "a.png", size: 10 }])],
    ["agent_switch names the message", [ev("agent_switch", { agentName: "研究员" }), ev("text_delta", { content: "x" })],
      (m) => expect(m.agentName).toBe("研究员")],
    ["unknown events change nothing", [ev("mystery", { content: "x" })], (m) => expect(m).toEqual({ ...base, content: "", streaming: true })],
  ];
  it.each(cases)("%s", (_n, events, check) => check(run(events).msg));

  it("heartbeat, user_insert and agent_switch do not rebuild the message", () => {
    const { changed } = run([ev("heartbeat"), ev("user_insert", { content: "x" }), ev("agent_switch", { agentName: "a" }), ev("text_delta", { content: "y" })]);
    expect(changed).toEqual([false, false, false, true]);
  });

  it("thinking time falls back to the measured time", () => {
    const clock = [1000];
    const acc = new AnswerState(() => clock[0]);
    acc.apply(ev("thinking_start"));
    acc.apply(ev("thinking_delta", { content: "t" }));
    clock[0] = 3500;
    acc.apply(ev("thinking_end"));
    expect(acc.chain[0].durationMs).toBe(2500);
  });

  it("hooks see delegation, usage, inserts and plan completion", () => {
    const seen: string[] = [];
    run(
      [ev("user_insert", { content: "插一句" }), ev("tool_call_start", { tool: "delegate_to_agent", args: { agent_id: "coder" }, id: "d" }),
        ev("tool_call_start", { tool: "read_file", args: {} }), ev("tool_call_end", { tool: "delegate_to_agent", id: "d", result: "❌ failed" }),
        ev("plan_created", { plan: { steps: [] } }), ev("ui_preference", { theme: "dark" }), ev("agent_handoff", { to_agent: "writer", reason: "写作" }),
        ev("done", { usage: { context_tokens: 10, context_limit: 100 } })],
      {
        userInsert: (c) => seen.push(`insert:${c}`),
        toolStart: (t) => seen.push(`start:${t}`),
        toolEnd: (t, err) => seen.push(`end:${t}:${err}`),
        completeEarlierPlans: () => seen.push("plans"),
        uiPreference: (th) => seen.push(`theme:${th}`),
        handoff: (a) => seen.push(`handoff:${a}`),
        usage: (u, l) => seen.push(`usage:${u}/${l}`),
      },
    );
    expect(seen).toEqual(["insert:插一句", "start:delegate_to_agent", "end:delegate_to_agent:true", "plans", "theme:dark", "handoff:writer", "usage:10/100", "plans"]);
  });
});

describe("history", () => {
  it("a chain summary becomes collapsed groups with thinking, tools and compression", () => {
    const chain = chainFromSummary([
      { iteration: 1, thinking_preview: "想", thinking_duration_ms: 900, tools: [{ name: "grep", input_preview: "in", result_preview: "" }], context_compressed: { before_tokens: 5000, after_tokens: 1000 } },
    ]);
    expect(chain).toEqual([{
      iteration: 1, hasThinking: true, durationMs: 900, collapsed: true,
      toolCalls: [{ tool: "grep", args: {}, status: "done", id: "restored-1-grep", result: "in" }],
      entries: [
        { kind: "thinking", content: "想" },
        { kind: "tool_end", toolId: "restored-1-grep", tool: "grep", result: "in", status: "done" },
        { kind: "compressed", beforeTokens: 5000, afterTokens: 1000 },
      ],
    }]);
    expect(chainFromSummary([])).toBeUndefined();
  });

  it("history messages: seconds become ms, questions have no text", () => {
    const m = mapHistoryMessage({ id: "m1", role: "assistant", content: "问题正文", timestamp: 1700000000, ask_user: { question: "继续？", options: [{ id: "y", label: "是" }] } }, 0, 5);
    expect(m).toEqual({ id: "m1", role: "assistant", content: "", timestamp: 1700000000000, askUser: { question: "继续？", options: [{ id: "y", label: "是" }] } });
  });
});

import { afterEach, describe, expect, it } from "vitest";
import { msgsKey } from "./cache";
import { MAX_PAINT_GAP_MS, MIN_PAINT_GAP_MS } from "./turns";
import { sse, type Backend, type Piece } from "./testBackend";
import { TEXTS, closeBackend, hits, last, setup, streamingDone, teardown, until } from "./testController";
import type { Message } from "./types";
import type { ChatDeps } from "./controller";

afterEach(teardown);

const { aborted: ABORTED_TEXT, noReply: NO_REPLY_TEXT } = TEXTS;

/** Every text the last answer shows, in order, from now on. */
function answerTexts(ctl: Awaited<ReturnType<typeof setup>>["ctl"]): string[] {
  const seen: string[] = [];
  ctl.subscribe(() => {
    const m = ctl.get().messages.at(-1);
    if (m?.role === "assistant" && seen.at(-1) !== m.content) seen.push(m.content);
  });
  return seen;
}

describe("an answer", () => {
  it("streams in pieces, ends, is cached and titles the conversation", async () => {
    const events: Piece[] = [
      sse({ type: "iteration_start", iteration: 1 }), 'data: {"type":"tool_call_start","tool":"read_file","args":{"path":"/a/b.txt"},"id":"t1"}\n',
      10, '\ndata: {"type":"tool_call_end","tool":"read_file","id":"t1","result":"ok"}\n\n', sse({ type: "text_delta", content: "你" }), 250,
      'data: {"type":"text_delta","con', 'tent":"好"}\n\n', 50, sse({ type: "done", usage: { context_tokens: 500, context_limit: 1000 } }), "data: [DONE]\n\n",
    ];
    const { ctl, b, kv } = await setup({ "POST /api/chat": { stream: events } });
    ctl.setServiceRunning(true);
    const seen = answerTexts(ctl);
    ctl.newConversation();
    expect(ctl.submit("hello")).toBe(true);
    await until(() => streamingDone(ctl));
    expect(seen).toContain("你");
    expect(seen.at(-1)).toBe("你好");
    const m = last(ctl);
    expect(m).toMatchObject({ content: "你好", streaming: false, toolCalls: [{ tool: "read_file", status: "done", result: "ok" }] });
    expect(m.thinkingChain![0].entries.map((e) => e.kind)).toEqual(["tool_start", "tool_end"]);
    expect(ctl.get().context).toEqual({ used: 500, limit: 1000 });
    const body = hits(b, "POST /api/chat")[0].body as Record<string, unknown>;
    expect(body).toEqual({
      message: "hello", conversation_id: ctl.get().activeId, plan_mode: false, endpoint: null, thinking_mode: null,
      thinking_depth: "medium", client_id: "client-me",
    });
    const cached = JSON.parse(kv.getItem(msgsKey(ctl.get().activeId!))!) as Message[];
    expect(cached.map((x) => [x.role, x.content, "streaming" in x])).toEqual([["user", "hello", false], ["assistant", "你好", false]]);
    await until(() => ctl.get().conversations[0].titleGenerated);
    expect(ctl.get().conversations[0]).toMatchObject({ title: "生成的标题", lastMessage: "hello", messageCount: 2, status: "completed" });
  });

  // The clock each frame sees decides whether it updates the screen; the end is shown either way.
  const paced: Array<[string, number, boolean]> = [
    ["frames closer than the gap update nothing until the end", 1, false],
    ["frames at least the gap apart each update the screen", MIN_PAINT_GAP_MS, true],
  ];
  it.each(paced)("%s", async (_n, step, growsInPieces) => {
    const events: Piece[] = [sse({ type: "text_delta", content: "一" }), 120, sse({ type: "text_delta", content: "二" }), 120,
      sse({ type: "text_delta", content: "三" }), 60, sse({ type: "done" }), "data: [DONE]\n\n"];
    let clock = 0;
    const pacing = { now: () => (clock += step), yieldTask: () => new Promise<void>((r) => setTimeout(r, 0)) };
    const { ctl } = await setup({ "POST /api/chat": { stream: events } }, undefined, { pacing });
    ctl.setServiceRunning(true);
    const seen = answerTexts(ctl);
    ctl.newConversation();
    expect(ctl.submit("hello")).toBe(true);
    await until(() => streamingDone(ctl));
    expect(seen.at(-1)).toBe("一二三");
    expect(seen.includes("一") && seen.includes("一二")).toBe(growsInPieces);
  });

  it("done shows the finished answer at once; the body is read on to its end", async () => {
    const { ctl, b } = await setup({ "POST /api/chat": { stream: [sse({ type: "text_delta", content: "全文" }), sse({ type: "done" })], hold: true } });
    ctl.submit("问题");
    const id = ctl.get().activeId!;
    await until(() => last(ctl).streaming === false);
    expect(last(ctl).content).toBe("全文");
    expect(ctl.get().streaming[id]).toBe(true); // the body is still open
    b.release();
    await until(() => streamingDone(ctl));
    expect(last(ctl)).toMatchObject({ content: "全文", streaming: false });
    expect(ctl.get().conversations.find((c) => c.id === id)?.status).toBe("completed");
  });

  let busyNow = "";
  const ends: Array<[string, Backend["routes"], string, number]> = [
    ["ended without done keeps the partial text and polls the history",
      { "POST /api/chat": { stream: [sse({ type: "text_delta", content: "半截" })] }, "GET /api/sessions/:id/history": { json: { messages: [] } } }, "半截", 5],
    ["ended without done and without text",
      { "POST /api/chat": { stream: [sse({ type: "heartbeat" })] }, "GET /api/sessions/:id/history": { json: { messages: [] } } }, NO_REPLY_TEXT, 5],
    ["done without text takes the newest answer from the history",
      { "POST /api/chat": { stream: [sse({ type: "done" })] }, "GET /api/sessions/:id/history": { json: { messages: [{ id: "h", role: "assistant", content: "历史里的回答", timestamp: Date.now() / 1000 + 60 }] } } }, "历史里的回答", 1],
    ["409 conversation_busy", { "POST /api/chat": (b) => {
      busyNow = (b as { conversation_id: string }).conversation_id;
      return { status: 409, json: { error: "conversation_busy", busy_client_id: "other" } };
    }, "GET /api/chat/busy": () => ({ json: { busy_conversations: busyNow ? [{ conversation_id: busyNow, client_id: "other" }] : [] } }) }, "BUSY", 0],
    ["other status", { "POST /api/chat": { status: 500, text: "boom" } }, "错误：500 boom", 0],
  ];
  it.each(ends)("%s", async (_n, routes, want, historyGets) => {
    const route = routes["GET /api/sessions/:id/history"];
    delete routes["GET /api/sessions/:id/history"];
    const { ctl, b } = await setup(routes);
    ctl.setServiceRunning(true);
    ctl.newConversation();
    const id = ctl.get().activeId!;
    if (route) b.routes[`GET /api/sessions/${id}/history`] = route;
    ctl.submit("问题");
    await until(() => streamingDone(ctl));
    await until(() => hits(b, `GET /api/sessions/${id}/history`).length >= historyGets);
    await new Promise((r) => setTimeout(r, 300)); // room for a poll too many
    expect(last(ctl).content).toBe(want);
    expect(hits(b, `GET /api/sessions/${id}/history`).length).toBe(historyGets);
    if (want === "BUSY") {
      expect(ctl.get().busy).toEqual({ [id]: "other" });
      expect(ctl.get().conversations[0].status).toBe("idle");
      expect(ctl.submit("again")).toBe(false);
      expect(hits(b, "POST /api/chat").length).toBe(1);
    }
  });

  it("a failed connection names the error and the service hint", async () => {
    const { ctl, b } = await setup();
    const base = b.base;
    await closeBackend();
    ctl.submit("hi");
    await until(() => streamingDone(ctl));
    expect(last(ctl).content).toMatch(new RegExp(`^连接失败：.+\\n\\nDOWN$`));
    expect(base).toMatch(/^http:/);
  });

  it("stop: the cancel request, then a local abort when the stream keeps going", async () => {
    const { ctl, b } = await setup({
      "POST /api/chat": { stream: [sse({ type: "heartbeat" })], hold: true },
      "POST /api/chat/cancel": { json: {} },
    });
    ctl.submit("long job");
    const id = ctl.get().activeId!;
    await until(() => hits(b, "POST /api/chat").length === 1);
    await ctl.stop();
    await until(() => streamingDone(ctl));
    expect(last(ctl).content).toBe(ABORTED_TEXT);
    expect(hits(b, "POST /api/chat/cancel")[0].body).toEqual({ conversation_id: id, reason: "用户从界面取消任务" });
  });

  it("a stop whose cancel fails aborts at once and keeps the text", async () => {
    const { ctl } = await setup({ "POST /api/chat": { stream: [sse({ type: "text_delta", content: "已有" })], hold: true } });
    ctl.submit("x");
    await until(() => last(ctl).content === "已有");
    await ctl.stop();
    await until(() => streamingDone(ctl));
    expect(last(ctl).content).toBe("已有");
  });
});

describe("stopping an answer with tools at work", () => {
  it("ends every running tool row, marks the partial answer stopped and ends the sub-task polls", async () => {
    const { ctl, b } = await setup({
      "POST /api/chat": { stream: [
        sse({ type: "iteration_start", iteration: 1 }),
        sse({ type: "tool_call_start", tool: "read_file", args: { path: "/a.txt" }, id: "t1" }),
        sse({ type: "tool_call_start", tool: "delegate_to_agent", args: { agent_id: "coder", reason: "写代码" }, id: "t2" }),
        sse({ type: "text_delta", content: "部分" }),
      ], hold: true },
      "POST /api/chat/cancel": { json: {} },
      "GET /api/agents/sub-tasks": { json: [] },
    });
    ctl.submit("job");
    await until(() => last(ctl).content === "部分" && hits(b, "GET /api/agents/sub-tasks").length >= 1);
    expect(ctl.get().subAgents.map((a) => a.status)).toEqual(["delegating"]);
    await ctl.stop();
    await until(() => streamingDone(ctl));
    const m = last(ctl);
    expect(m).toMatchObject({ content: "部分", stopped: true, streaming: false });
    expect(m.toolCalls!.map((c) => c.status)).toEqual(["stopped", "stopped"]);
    const rows = m.thinkingChain!.flatMap((g) => g.entries).filter((e) => e.kind === "tool_start");
    expect(rows.map((e) => e.kind === "tool_start" && e.status)).toEqual(["stopped", "stopped"]);
    expect(ctl.get().subAgents.map((a) => a.status)).toEqual(["error"]);
    // A poll already on its way when the stop came may still land; none follows it.
    const polls = hits(b, "GET /api/agents/sub-tasks").length;
    await new Promise((r) => setTimeout(r, 200)); // 20 s at the view's pace: ten polls of 2 s
    expect(hits(b, "GET /api/agents/sub-tasks").length).toBeLessThanOrEqual(polls + 1);
  });
});

describe("screen updates while pieces pour in", () => {
  // A manual clock and frames 16 ms apart; drawing an update takes `draw` ms
  // (the task after its frame sees the time). A piece arrives every frame.
  const cases: Array<[string, number, number]> = [
    ["cheap drawing: updates the shortest gap apart", 0, MIN_PAINT_GAP_MS],
    ["slow drawing: updates three times its cost apart", 30, 90],
    ["very slow drawing: still updates, at most the longest gap apart", 200, MAX_PAINT_GAP_MS],
  ];
  it.each(cases)("%s", async (_n, draw, gap) => {
    let clock = 0;
    const frames: Array<() => void> = [];
    let body!: ReadableStreamDefaultController<Uint8Array>;
    const stream = new ReadableStream<Uint8Array>({ start: (c) => void (body = c) });
    const { ctl } = await setup({}, undefined, {
      stream: (url, init) => (url.endsWith("/api/chat") ? Promise.resolve(new Response(stream)) : fetch(url, init)),
      frame: (fn) => void frames.push(fn),
      pacing: { now: () => clock, yieldTask: async () => void (clock += draw) },
    });
    const updates: number[] = [];
    let shown = "";
    ctl.subscribe(() => {
      const m = ctl.get().messages.at(-1);
      if (m?.role === "assistant" && m.content !== shown) {
        shown = m.content;
        updates.push(clock);
      }
    });
    const tick = async () => {
      await new Promise((r) => setTimeout(r, 0));
      clock += 16;
      frames.splice(0).forEach((f) => f());
      await new Promise((r) => setTimeout(r, 0));
    };
    ctl.submit("hi");
    const enc = new TextEncoder();
    for (let k = 0; k < 60; k++) {
      body.enqueue(enc.encode(sse({ type: "text_delta", content: `p${k} ` })));
      await tick();
    }
    const during = updates.slice();
    body.enqueue(enc.encode(sse({ type: "done" })));
    body.close();
    while (!streamingDone(ctl)) await tick();
    expect(last(ctl).content).toBe(Array.from({ length: 60 }, (_, k) => `p${k} `).join(""));
    const gaps = during.slice(1).map((t, i) => t - during[i]);
    expect(during.length).toBeGreaterThan(2);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(gap);
    expect(Math.max(...gaps)).toBeLessThan(gap + 16 + draw);
  });
});

describe("events around the answer", () => {
  it("agent switch notes, inserted messages from the backend and plans of earlier answers", async () => {
    const { ctl } = await setup({
      "POST /api/chat": (body) => ({
        stream: (body as { message: string }).message === "first"
          ? [sse({ type: "plan_created", plan: { task_summary: "旧计划", steps: [{ id: "a", description: "x" }] } }), sse({ type: "text", text: "一" })]
          : [sse({ type: "agent_switch", agentName: "研究员", reason: "需要查资料" }), sse({ type: "user_insert", content: "补充一句" }),
            sse({ type: "plan_created", plan: { task_summary: "新计划", steps: [] } }), sse({ type: "text_delta", content: "二" }), sse({ type: "done" })],
      }),
      "GET /api/sessions/:id/history": { json: { messages: [] } },
    });
    ctl.submit("first");
    await until(() => streamingDone(ctl));
    expect(ctl.get().messages.find((m) => m.plan)?.plan?.status).toBe("in_progress");
    ctl.submit("second");
    await until(() => streamingDone(ctl));
    const shown = ctl.get().messages.map((m) => `${m.role}:${m.content}${m.agentName ? `@${m.agentName}` : ""}`);
    expect(shown.slice(2)).toEqual(["user:second", "system:Agent 切换到：研究员 — 需要查资料", "user:补充一句", "assistant:二@研究员"]);
    expect(ctl.get().messages.filter((m) => m.plan).map((m) => [m.plan!.taskSummary, m.plan!.status])).toEqual([["旧计划", "completed"], ["新计划", "completed"]]);
  });
});

describe("failed answers", () => {
  const EN: ChatDeps["texts"] = {
    busyOnOtherDevice: "BUSY", backendOnlineUpstreamHint: "ONLINE", backendServiceHint: "DOWN",
    errorAnswer: "Error: {{status}} {{body}}", requestFailed: "Request failed", connectionFailed: "Connection failed: {{error}}",
    noReply: "No reply", streamError: "**Error**: {{message}}",
    aborted: "(stopped)", notSentQuestion: "Not sent", agentSwitched: "Switched to agent: {{name}}", newConversation: "New chat", untitled: "Chat",
  };
  const brokenChat: Partial<ChatDeps> = {
    stream: (url, init) => (url.endsWith("/api/chat") ? Promise.reject(new TypeError("network down")) : fetch(url, init)),
  };
  // Each answer is shown as an error, in the texts' language; a normal one is not.
  const cases: Array<[string, Backend["routes"], Partial<ChatDeps>, string, boolean]> = [
    ["HTTP 500", { "POST /api/chat": { status: 500, text: "boom" } }, {}, "Error: 500 boom", true],
    ["HTTP 502 without a body", { "POST /api/chat": { status: 502, text: "" } }, {}, "Error: 502 Request failed", true],
    ["an error event in the stream", { "POST /api/chat": { stream: [sse({ type: "text_delta", content: "半" }), sse({ type: "error", message: "上游超时" }), sse({ type: "done" })] } },
      {}, "半\n\n**Error**: 上游超时", true],
    ["a broken connection", {}, brokenChat, "Connection failed: network down\n\nONLINE", true],
    ["a normal answer", { "POST /api/chat": { stream: [sse({ type: "text_delta", content: "好" }), sse({ type: "done" })] } }, {}, "好", false],
  ];
  it.each(cases)("%s", async (_n, routes, extra, want, isError) => {
    const { ctl } = await setup(routes, undefined, { texts: EN, ...extra });
    ctl.submit("问题");
    await until(() => streamingDone(ctl));
    expect(last(ctl).content).toBe(want);
    expect(!!last(ctl).error).toBe(isError);
  });

  // Recovery: a placeholder is no answer to compare lengths with.
  const placeholders: Array<[string, Backend["routes"], Partial<ChatDeps>, RegExp]> = [
    ["the no-reply placeholder", { "POST /api/chat": { stream: [sse({ type: "heartbeat" })] } }, {}, /^⚠️ 未收到有效回复/],
    ["a connection failure text", {}, brokenChat, /^连接失败：network down/],
  ];
  it.each(placeholders)("recovery replaces %s with a shorter real answer", async (_n, routes, extra, placeholder) => {
    const { ctl, b, kv } = await setup(routes, undefined, extra);
    ctl.newConversation();
    const id = ctl.get().activeId!;
    let answered = false;
    b.routes[`GET /api/sessions/${id}/history`] = () => ({
      json: { messages: answered ? [{ id: "h", role: "assistant", content: "好", timestamp: Date.now() / 1000 + 60 }] : [] },
    });
    ctl.submit("问题");
    await until(() => streamingDone(ctl));
    expect(last(ctl).content).toMatch(placeholder);
    expect(last(ctl).error).toBe(true);
    answered = true;
    await until(() => last(ctl).content === "好");
    expect(last(ctl).error).toBeUndefined();
    await new Promise((r) => setTimeout(r, 30));
    expect(JSON.parse(kv.getItem(msgsKey(id))!).at(-1)).toMatchObject({ content: "好" });
  });
});


describe("recovery takes only the answer to its own question", () => {
  it("a broken second answer is not filled with the first exchange's answer", async () => {
    const { ctl, b } = await setup({
      "POST /api/chat": (body) => ({
        stream: (body as { message: string }).message === "第一问" ? [sse({ type: "text_delta", content: "第一个回答" }), sse({ type: "done" })] : [sse({ type: "heartbeat" })],
      }),
    });
    ctl.newConversation();
    const id = ctl.get().activeId!;
    const sec = () => Date.now() / 1000;
    const history: Array<Record<string, unknown>> = [];
    b.routes[`GET /api/sessions/${id}/history`] = () => ({ json: { messages: history } });
    ctl.submit("第一问");
    await until(() => streamingDone(ctl));
    history.push({ id: "u1", role: "user", content: "第一问", timestamp: sec() - 1 }, { id: "a1", role: "assistant", content: "第一个回答", timestamp: sec() - 1 });
    ctl.submit("第二问");
    // The backend holds the question, not yet its answer.
    history.push({ id: "u2", role: "user", content: "第二问", timestamp: sec() });
    await until(() => streamingDone(ctl));
    await until(() => hits(b, `GET /api/sessions/${id}/history`).length >= 2);
    expect(last(ctl)).toMatchObject({ content: NO_REPLY_TEXT, error: true });
    history.push({ id: "a2", role: "assistant", content: "第二个回答", timestamp: sec() });
    await until(() => last(ctl).content === "第二个回答");
    expect(last(ctl).error).toBeUndefined();
    expect(ctl.get().messages.map((m) => m.content)).toEqual(["第一问", "第一个回答", "第二问", "第二个回答"]);
  });
});

describe("a stop the backend honours", () => {
  // After the cancel request the backend ends the stream itself, before the page's own abort.
  const cases: Array<[string, string]> = [
    ["it closes the stream", ""],
    ["it sends done", sse({ type: "done" })],
  ];
  it.each(cases)("%s: the answer is marked stopped, nothing is recovered and the sub-task poll ends", async (_n, tail) => {
    const env = await setup({
      "POST /api/chat": { stream: [
        sse({ type: "iteration_start", iteration: 1 }),
        sse({ type: "tool_call_start", tool: "delegate_to_agent", args: { agent_id: "coder", reason: "写代码" }, id: "t1" }),
        sse({ type: "text_delta", content: "部分" }),
      ], hold: true },
      "POST /api/chat/cancel": () => {
        env.b.release(tail);
        return { json: {} };
      },
      "GET /api/agents/sub-tasks": { json: [] },
    });
    const { ctl, b } = env;
    ctl.submit("job");
    const id = ctl.get().activeId!;
    await until(() => last(ctl).content === "部分" && hits(b, "GET /api/agents/sub-tasks").length >= 1);
    await ctl.stop();
    await until(() => streamingDone(ctl));
    expect(last(ctl)).toMatchObject({ content: "部分", stopped: true, streaming: false });
    const polls = hits(b, "GET /api/agents/sub-tasks").length;
    await new Promise((r) => setTimeout(r, 200)); // 20 s at the view's pace: ten polls of 2 s
    expect(hits(b, "GET /api/agents/sub-tasks").length).toBeLessThanOrEqual(polls + 1);
    expect(hits(b, `GET /api/sessions/${id}/history`)).toEqual([]);
  });
});

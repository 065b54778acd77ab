import { afterEach, describe, expect, it, vi } from "vitest";
import { msgsKey } from "./cache";
import { ABORTED_TEXT, ChatController, NO_REPLY_TEXT, type ChatDeps } from "./controller";
import { sse, startBackend, type Backend, type Piece } from "./testBackend";
import type { Message } from "./types";

class MemKV {
  map = new Map<string, string>();
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => void this.map.set(k, v);
  removeItem = (k: string) => void this.map.delete(k);
}

// Real sockets and timers on a shared machine: generous limits.
vi.setConfig({ testTimeout: 30_000 });

const TEXTS = { busyOnOtherDevice: "BUSY", backendOnlineUpstreamHint: "ONLINE", backendServiceHint: "DOWN" };
// Timers run 100 times faster than the view's: 3 s of recovery delay is 30 ms here.
const SCALE = 100;

let backend: Backend | null = null;
let ctl: ChatController | null = null;
afterEach(async () => {
  ctl?.dispose();
  ctl = null;
  await backend?.close();
  backend = null;
});

async function setup(routes: Backend["routes"] = {}, kv = new MemKV()) {
  backend = await startBackend({
    "GET /api/chat/busy": { json: { busy_conversations: [] } },
    "GET /api/stats/tokens/context": { json: { context_tokens: 1, context_limit: 10 } },
    "GET /api/sessions": { json: { ready: true, sessions: [] } },
    "POST /api/sessions/generate-title": { json: { title: "生成的标题" } },
    "GET /api/health": { json: { status: "ok" } },
    ...routes,
  });
  const b = backend;
  const logs: string[] = [];
  const deps: ChatDeps = {
    base: () => b.base,
    request: async (url, init) => {
      const r = await fetch(url, init);
      if (!r.ok) throw new Error(`HTTP ${r.status}: ${(await r.text()).slice(0, 200)}`);
      return r;
    },
    stream: (url, init) => fetch(url, init),
    storage: kv,
    session: new MemKV(),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms / SCALE),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    frame: (fn) => void setTimeout(fn, 4),
    hidden: () => false,
    uuid: () => "client-me",
    log: (_l, m) => void logs.push(m),
    texts: TEXTS,
  };
  ctl = new ChatController(deps);
  return { ctl, b, kv, logs };
}

const until = async (fn: () => unknown, ms = 15_000) => {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 5));
  }
};
const last = (c: ChatController): Message => c.get().messages[c.get().messages.length - 1];
const streamingDone = (c: ChatController) => Object.keys(c.get().streaming).length === 0;
const hits = (b: Backend, key: string) => b.hits.filter((h) => `${h.method} ${h.path.split("?")[0]}` === key);

describe("an answer", () => {
  it("streams in pieces, ends, is cached and titles the conversation", async () => {
    const events: Piece[] = [
      sse({ type: "iteration_start", iteration: 1 }), 'data: {"type":"tool_call_start","tool":"read_file","args":{"path":"/a/b.txt"},"id":"t1"}\n',
      10, '\ndata: {"type":"tool_call_end","tool":"read_file","id":"t1","result":"ok"}\n\n', sse({ type: "text_delta", content: "你" }), 250,
      'data: {"type":"text_delta","con', 'tent":"好"}\n\n', 50, sse({ type: "done", usage: { context_tokens: 500, context_limit: 1000 } }), "data: [DONE]\n\n",
    ];
    const { ctl, b, kv } = await setup({ "POST /api/chat": { stream: events } });
    ctl.setServiceRunning(true);
    const seen: string[] = [];
    ctl.subscribe(() => {
      const m = ctl.get().messages.at(-1);
      if (m?.role === "assistant" && seen.at(-1) !== m.content) seen.push(m.content);
    });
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
    await b.close();
    backend = null;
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

  it("Enter during an answer queues, Ctrl+Enter inserts; the queue is sent when the answer ends", async () => {
    const { ctl, b } = await setup({
      "POST /api/chat": { stream: [sse({ type: "text_delta", content: "第一" }), 150, sse({ type: "done" })] },
      "POST /api/chat/insert": { json: {} },
    });
    ctl.submit("one");
    const id = ctl.get().activeId!;
    expect(ctl.submit("queued")).toBe(true);
    expect(ctl.submit("now", [], true)).toBe(true);
    expect(ctl.get().queues[id]).toEqual(["queued"]);
    expect(ctl.get().messages.map((m) => `${m.role}:${m.content}`).slice(0, 2)).toEqual(["user:one", "user:now"]);
    expect(hits(b, "POST /api/chat/insert")[0]?.body ?? null).toBeNull(); // sent in the background
    await until(() => hits(b, "POST /api/chat").length === 2);
    expect((hits(b, "POST /api/chat")[1].body as { message: string }).message).toBe("queued");
    expect(hits(b, "POST /api/chat/insert")[0].body).toEqual({ conversation_id: id, message: "now" });
    await until(() => streamingDone(ctl));
    expect(ctl.get().queues[id]).toEqual([]);
  });

  it("deleting the streaming conversation stops it and opens the next one", async () => {
    const { ctl, kv } = await setup({ "POST /api/chat": { stream: [sse({ type: "text_delta", content: "x" })], hold: true } });
    ctl.newConversation();
    const other = ctl.get().activeId!;
    ctl.newConversation();
    ctl.submit("stream me");
    const id = ctl.get().activeId!;
    await until(() => last(ctl).content === "x");
    ctl.deleteConversation(id);
    expect(ctl.get().activeId).toBe(other);
    await until(() => streamingDone(ctl));
    expect(kv.getItem(msgsKey(id))).toBeNull();
    expect(ctl.get().conversations.map((c) => c.id)).toEqual([other]);
  });
});

describe("conversation list", () => {
  it("merges the backend's list and opens the first entry", async () => {
    const kv = new MemKV();
    kv.setItem("chat_conversations", JSON.stringify([
      { id: "s1", title: "我的标题", titleGenerated: true, lastMessage: "local", timestamp: 5, messageCount: 9, status: "idle" },
      { id: "local-only", title: "本地", lastMessage: "", timestamp: 1, messageCount: 0, status: "idle" },
    ]));
    const { ctl } = await setup({
      "GET /api/sessions": { json: { ready: true, data_epoch: "e1", sessions: [
        { id: "s2", title: "", lastMessage: "hi", timestamp: 100, messageCount: 2 },
        { id: "s1", title: "服务端", lastMessage: "srv", timestamp: 50, messageCount: 3 },
      ] } },
    }, kv);
    ctl.setServiceRunning(true);
    await until(() => ctl.get().conversations.length === 3);
    expect(ctl.get().conversations.map((c) => [c.id, c.title, c.lastMessage, c.messageCount])).toEqual([
      ["s2", "对话", "hi", 2], ["s1", "我的标题", "srv", 9], ["local-only", "本地", "", 0],
    ]);
    expect(ctl.get().activeId).toBe("s2");
  });

  it("a changed data epoch empties the whole cache once", async () => {
    const kv = new MemKV();
    kv.setItem("brivok_data_epoch", "old");
    kv.setItem("chat_conversations", JSON.stringify([{ id: "c1", title: "t", lastMessage: "", timestamp: 1, messageCount: 1, status: "idle" }]));
    kv.setItem("chat_activeConvId", "c1");
    kv.setItem(msgsKey("c1"), "[]");
    const { ctl } = await setup({ "GET /api/sessions": { json: { ready: true, data_epoch: "new", sessions: [{ id: "x", title: "x" }] } } }, kv);
    ctl.setServiceRunning(true);
    await until(() => kv.getItem("brivok_data_epoch") === "new");
    await new Promise((r) => setTimeout(r, 30));
    expect(ctl.get().conversations).toEqual([]);
    expect(ctl.get().activeId).toBeNull();
    expect(kv.getItem(msgsKey("c1"))).toBeNull();
  });

  it("busy marks come from other clients only", async () => {
    const { ctl } = await setup({
      "GET /api/chat/busy": { json: { busy_conversations: [{ conversation_id: "a", client_id: "client-me" }, { conversation_id: "b", client_id: "phone" }] } },
    });
    ctl.setServiceRunning(true);
    await until(() => ctl.get().busy.b === "phone");
    expect(ctl.get().busy).toEqual({ b: "phone" });
    ctl.handleWs("chat:idle", { conversation_id: "b" });
    ctl.handleWs("chat:busy", { conversation_id: "c", client_id: "client-me" });
    expect(ctl.get().busy).toEqual({});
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

  it("answering a question marks the card and sends the answer text with the readable form shown", async () => {
    const { ctl, b } = await setup({
      "POST /api/chat": (body) => ({
        stream: (body as { message: string }).message === "ask"
          ? [sse({ type: "ask_user", question: "选哪些？", options: [{ id: "a", label: "甲" }, { id: "b", label: "乙" }], allow_multiple: true }), sse({ type: "done" })]
          : [sse({ type: "text_delta", content: "好的" }), sse({ type: "done" })],
      }),
    });
    ctl.submit("ask");
    await until(() => streamingDone(ctl));
    const card = last(ctl);
    ctl.answerQuestion(card.id, { __single__: { ids: ["a", "b"], other: "丙" } });
    await until(() => hits(b, "POST /api/chat").length === 2 && streamingDone(ctl));
    expect((hits(b, "POST /api/chat")[1].body as { message: string }).message).toBe("a,b,OTHER:丙");
    const msgs = ctl.get().messages;
    expect(msgs.find((m) => m.id === card.id)?.askUser).toMatchObject({ answered: true, answer: "选哪些？: 甲, 乙, 丙" });
    expect(msgs.at(-2)).toMatchObject({ role: "user", content: "选哪些？: 甲, 乙, 丙" });
  });

  it("other clients' updates, titles and deletions", async () => {
    const { ctl } = await setup();
    ctl.newConversation();
    const id = ctl.get().activeId!;
    ctl.handleWs("chat:title_update", { conversation_id: id, title: "远端标题" });
    ctl.handleWs("chat:message_update", { conversation_id: "elsewhere", client_id: "phone", last_message_preview: "来自手机的一条很长很长很长的消息内容，还有更多", timestamp: 100 });
    ctl.handleWs("chat:message_update", { conversation_id: id, client_id: "client-me", last_message_preview: "mine" });
    expect(ctl.get().conversations.map((c) => [c.id, c.title, c.lastMessage])).toEqual([
      ["elsewhere", "来自手机的一条很长很长很长的消息内容，还", "来自手机的一条很长很长很长的消息内容，还有更多"], [id, "远端标题", ""],
    ]);
    ctl.handleWs("chat:conversation_deleted", { conversation_id: id });
    expect(ctl.get().activeId).toBeNull();
    expect(ctl.get().conversations.map((c) => c.id)).toEqual(["elsewhere"]);
  });
});

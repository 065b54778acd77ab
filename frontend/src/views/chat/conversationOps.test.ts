import { afterEach, describe, expect, it } from "vitest";
import { msgsKey } from "./cache";
import { sse } from "./testBackend";
import { MemKV, hits, last, setup, streamingDone, teardown, until } from "./testController";

afterEach(teardown);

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

  it("a message sent while the list loads survives a changed data epoch", async () => {
    const kv = new MemKV();
    kv.setItem("brivok_data_epoch", "old");
    kv.setItem("chat_conversations", JSON.stringify([{ id: "c1", title: "t", lastMessage: "", timestamp: 1, messageCount: 1, status: "idle" }]));
    kv.setItem(msgsKey("c1"), "[]");
    const list = JSON.stringify({ ready: true, data_epoch: "new", sessions: [] });
    const { ctl } = await setup({
      // The list answers after the send went out, the answer after the list.
      "GET /api/sessions": { stream: [150, list] },
      "POST /api/chat": { stream: [400, sse({ type: "text_delta", content: "答" }), sse({ type: "done" })] },
    }, kv);
    ctl.setServiceRunning(true);
    expect(ctl.submit("第一条")).toBe(true);
    const id = ctl.get().activeId!;
    await until(() => kv.getItem("brivok_data_epoch") === "new");
    expect(ctl.get().conversations.map((c) => c.id)).toEqual([id]);
    expect(ctl.get().activeId).toBe(id);
    expect(ctl.get().messages.map((m) => [m.role, m.content])).toEqual([["user", "第一条"], ["assistant", ""]]);
    expect(kv.getItem(msgsKey("c1"))).toBeNull();
    await until(() => streamingDone(ctl));
    expect(JSON.parse(kv.getItem(msgsKey(id))!).map((m: { content: string }) => m.content)).toEqual(["第一条", "答"]);
  });

  it("a conversation answered before the list arrives survives a changed data epoch", async () => {
    const kv = new MemKV();
    kv.setItem("brivok_data_epoch", "old");
    kv.setItem("chat_conversations", JSON.stringify([{ id: "c1", title: "t", lastMessage: "", timestamp: 1, messageCount: 1, status: "idle" }]));
    kv.setItem(msgsKey("c1"), "[]");
    const { ctl } = await setup({
      "GET /api/sessions": { json: { ready: true, data_epoch: "new", sessions: [] } },
      "POST /api/chat": { stream: [sse({ type: "text_delta", content: "答" }), sse({ type: "done" })] },
    }, kv);
    expect(ctl.submit("第一条")).toBe(true);
    const id = ctl.get().activeId!;
    await until(() => streamingDone(ctl));
    ctl.setServiceRunning(true); // the list answers after the whole exchange
    await until(() => kv.getItem("brivok_data_epoch") === "new");
    await new Promise((r) => setTimeout(r, 30));
    expect(ctl.get().conversations.map((c) => c.id)).toEqual([id]);
    expect(ctl.get().activeId).toBe(id);
    expect(ctl.get().messages.map((m) => m.content)).toEqual(["第一条", "答"]);
    expect(JSON.parse(kv.getItem(msgsKey(id))!).map((m: { content: string }) => m.content)).toEqual(["第一条", "答"]);
    expect(kv.getItem(msgsKey("c1"))).toBeNull();
  });

  // The open conversation's history is asked for at service start and answers
  // late: after the whole new exchange, or while its answer still streams.
  it.each([
    ["after the answer ended", 0],
    ["while the answer streams", 700],
  ])("a late history %s keeps the new exchange after it", async (_n, answerPause) => {
    const kv = new MemKV();
    kv.setItem("chat_conversations", JSON.stringify([{ id: "c1", title: "t", lastMessage: "", timestamp: 1, messageCount: 2, status: "idle" }]));
    kv.setItem("chat_activeConvId", "c1");
    const old = JSON.stringify({ messages: [
      { id: "h1", role: "user", content: "旧问题", timestamp: 1 }, { id: "h2", role: "assistant", content: "旧回答", timestamp: 2 },
    ] });
    const { ctl, b } = await setup({
      "GET /api/sessions/c1/history": { stream: [300, old] },
      "POST /api/chat": { stream: [answerPause, sse({ type: "text_delta", content: "新回答" }), sse({ type: "done" })] },
    }, kv);
    ctl.setServiceRunning(true);
    await until(() => b.hits.some((h) => h.path === "/api/sessions/c1/history"));
    expect(ctl.submit("新问题")).toBe(true);
    await until(() => streamingDone(ctl) && ctl.get().messages.length >= 4);
    const want = ["user:旧问题", "assistant:旧回答", "user:新问题", "assistant:新回答"];
    expect(ctl.get().messages.map((m) => `${m.role}:${m.content}`)).toEqual(want);
    await new Promise((r) => setTimeout(r, 30));
    expect(JSON.parse(kv.getItem(msgsKey("c1"))!).map((m: { role: string; content: string }) => `${m.role}:${m.content}`)).toEqual(want);
  });

  // The list is asked for six times in all; then it says it could not be read, keeps what is
  // cached rather than look empty, and reads again on the user's retry.
  it.each([
    ["the request fails", { status: 500, json: { detail: "列表坏了" } }, 'HTTP 500: {"detail":"列表坏了"}'],
    ["the server is never ready", { json: { ready: false, sessions: [] } }, "ready: false"],
  ] as const)("a list that cannot be read (%s) says so and is read again on retry", async (_n, answer, error) => {
    const kv = new MemKV();
    kv.setItem("chat_conversations", JSON.stringify([{ id: "c1", title: "缓存的", lastMessage: "", timestamp: 1, messageCount: 1, status: "idle" }]));
    const { ctl, b } = await setup({ "GET /api/sessions": answer }, kv);
    ctl.setServiceRunning(true);
    expect(ctl.get().listLoading).toBe(true);
    await until(() => ctl.get().listError !== null);
    expect(hits(b, "GET /api/sessions")).toHaveLength(6);
    expect(ctl.get()).toMatchObject({ listError: error, listLoading: false });
    expect(ctl.get().conversations.map((c) => c.id)).toEqual(["c1"]);
    b.routes["GET /api/sessions"] = { json: { ready: true, sessions: [{ id: "s1", title: "服务端的", timestamp: 100, messageCount: 2 }] } };
    ctl.reloadSessions();
    expect(ctl.get()).toMatchObject({ listError: null, listLoading: true });
    await until(() => !ctl.get().listLoading);
    expect(ctl.get().listError).toBeNull();
    expect(ctl.get().conversations.map((c) => c.id)).toEqual(["s1", "c1"]);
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

import { afterEach, describe, expect, it } from "vitest";
import type { QuestionAnswer } from "./askUser";
import { sse, startBackend } from "./testBackend";
import { MemKV, hits, last, setup, streamingDone, teardown, until } from "./testController";

afterEach(teardown);

describe("composer actions", () => {
  it("Enter during an answer queues, Ctrl+Enter inserts; the queue is sent when the answer ends", async () => {
    const { ctl, b } = await setup({
      "POST /api/chat": { stream: [sse({ type: "text_delta", content: "第一" }), 150, sse({ type: "done" })] },
      "POST /api/chat/insert": { json: {} },
    });
    ctl.submit("one");
    const id = ctl.get().activeId!;
    expect(ctl.submit("queued")).toBe(true);
    expect(ctl.submit("now", [], true)).toBe(true);
    expect(ctl.get().queues[id].map((q) => q.text)).toEqual(["queued"]);
    expect(ctl.get().messages.map((m) => `${m.role}:${m.content}`).slice(0, 2)).toEqual(["user:one", "user:now"]);
    expect(hits(b, "POST /api/chat/insert")[0]?.body ?? null).toBeNull(); // sent in the background
    await until(() => hits(b, "POST /api/chat").length === 2);
    expect((hits(b, "POST /api/chat")[1].body as { message: string }).message).toBe("queued");
    expect(hits(b, "POST /api/chat/insert")[0].body).toEqual({ conversation_id: id, message: "now" });
    await until(() => streamingDone(ctl));
    expect(ctl.get().queues[id]).toEqual([]);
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

  it("a conversation's endpoint follows it while the endpoint list is empty or lacks it", async () => {
    const kv = new MemKV();
    kv.setItem("chat_conversations", JSON.stringify([{ id: "c1", title: "t", lastMessage: "", timestamp: 1, messageCount: 0, status: "idle", endpointId: "ep2" }]));
    kv.setItem("chat_activeConvId", "c1");
    const { ctl, b } = await setup({ "POST /api/chat": { stream: [sse({ type: "done" })] } }, kv);
    const ep = (name: string) => ({ name, model: `m-${name}` });
    const stored = () => ctl.get().conversations[0].endpointId;
    ctl.multiAgent = true;
    expect(ctl.get().composer.endpoint).toBe("ep2");
    ctl.setEndpoints([]);
    expect(ctl.get().composer.endpoint).toBe("ep2");
    ctl.setEndpoints([ep("ep1")]);
    expect(ctl.get().composer.endpoint).toBe("auto");
    ctl.setComposer({ agentProfile: "writer" });
    expect(stored()).toBe("ep2");
    ctl.setEndpoints([ep("ep1"), ep("ep2")]);
    expect(ctl.get().composer.endpoint).toBe("ep2");
    ctl.submit("hi");
    await until(() => hits(b, "POST /api/chat").length === 1);
    expect((hits(b, "POST /api/chat")[0].body as { endpoint: string }).endpoint).toBe("ep2");
    ctl.setComposer({ endpoint: "ep1" });
    expect(stored()).toBe("ep1");
  });

  it("a message queued on one server is never sent to another: it stays unsent with a note, and goes once back", async () => {
    const routes = { "POST /api/chat": { stream: [sse({ type: "text_delta", content: "一" }), 150, sse({ type: "done" })] } };
    const other = await startBackend(routes);
    let base = "";
    const { ctl, b } = await setup(routes, new MemKV(), { base: () => base });
    base = b.base;
    try {
      ctl.submit("one");
      const id = ctl.get().activeId!;
      ctl.submit("queued");
      base = `${other.base}/`; // the page switched server while the answer streamed
      await until(() => streamingDone(ctl));
      await new Promise((r) => setTimeout(r, 50)); // past the queue's 100 ms (scaled)
      ctl.sendQueuedNow(id, 0);
      expect(hits(other, "POST /api/chat")).toEqual([]);
      expect(hits(b, "POST /api/chat").length).toBe(1);
      expect(ctl.get().queues[id]).toMatchObject([{ text: "queued", heldBack: true }]);
      base = b.base;
      ctl.sendQueuedNow(id, 0);
      await until(() => hits(b, "POST /api/chat").length === 2);
      expect((hits(b, "POST /api/chat")[1].body as { message: string }).message).toBe("queued");
      expect(ctl.get().queues[id]).toEqual([]);
    } finally {
      await other.close();
    }
  });

  it("a queued message whose send is refused stays queued", async () => {
    const { ctl, b } = await setup({ "POST /api/chat": { stream: [sse({ type: "text_delta", content: "一" }), 150, sse({ type: "done" })] } });
    ctl.submit("one");
    const id = ctl.get().activeId!;
    ctl.submit("queued");
    // Another client takes the conversation before this answer ends.
    ctl.handleWs("chat:busy", { conversation_id: id, client_id: "phone" });
    await until(() => streamingDone(ctl));
    await new Promise((r) => setTimeout(r, 50)); // past the queue's 100 ms (scaled)
    expect(ctl.get().queues[id].map((q) => q.text)).toEqual(["queued"]);
    ctl.sendQueuedNow(id, 0);
    expect(ctl.get().queues[id].map((q) => q.text)).toEqual(["queued"]);
    expect(hits(b, "POST /api/chat").length).toBe(1);
    ctl.handleWs("chat:idle", { conversation_id: id });
    ctl.sendQueuedNow(id, 0);
    expect(ctl.get().queues[id]).toEqual([]);
    await until(() => hits(b, "POST /api/chat").length === 2);
    expect((hits(b, "POST /api/chat")[1].body as { message: string }).message).toBe("queued");
  });

  it("an empty submit of a multiple-choice question sends nothing and leaves it open", async () => {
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
    const empties: Array<Record<string, QuestionAnswer>> = [{}, { __single__: { ids: [], other: null } }, { __single__: { ids: [], other: "  " } }];
    for (const empty of empties) {
      ctl.answerQuestion(card.id, empty);
      expect(ctl.get().messages.find((m) => m.id === card.id)?.askUser?.answered).toBeFalsy();
    }
    expect(hits(b, "POST /api/chat").length).toBe(1);
    ctl.answerQuestion(card.id, { __single__: { ids: ["b"], other: null } });
    await until(() => hits(b, "POST /api/chat").length === 2 && streamingDone(ctl));
    expect((hits(b, "POST /api/chat")[1].body as { message: string }).message).toBe("b");
    expect(ctl.get().messages.find((m) => m.id === card.id)?.askUser).toMatchObject({ answered: true, answer: "选哪些？: 乙" });
  });

  it.each([
    ["typed and sent with Enter", false],
    ["inserted with Ctrl+Enter", true],
  ])("a slash command during an answer runs at once and never reaches the model (%s)", async (_n, insertNow) => {
    const { ctl, b } = await setup({
      "POST /api/chat": { stream: [sse({ type: "text_delta", content: "一" }), 150, sse({ type: "done" })] },
      "POST /api/chat/insert": { json: {} },
    });
    ctl.submit("one");
    const id = ctl.get().activeId!;
    expect(ctl.submit("/plan", [], insertNow)).toBe(true);
    expect(ctl.get().composer.planMode).toBe(true);
    expect(ctl.get().queues[id] ?? []).toEqual([]);
    await until(() => streamingDone(ctl));
    await new Promise((r) => setTimeout(r, 50));
    expect(hits(b, "POST /api/chat").map((h) => (h.body as { message: string }).message)).toEqual(["one"]);
    expect(hits(b, "POST /api/chat/insert")).toEqual([]);
    expect(ctl.get().messages.some((m) => m.role === "system" && m.content === "已开启 Plan 模式")).toBe(true);
  });
});

describe("what stays with its own conversation", () => {
  it("a queued message goes out with its conversation's settings while another one is open", async () => {
    const { ctl, b } = await setup({
      "POST /api/chat": (body) => ({
        stream: (body as { message: string }).message === "one" ? [sse({ type: "text_delta", content: "一" }), 150, sse({ type: "done" })] : [sse({ type: "done" })],
      }),
    });
    ctl.setEndpoints([{ name: "epA", model: "mA" }, { name: "epB", model: "mB" }]);
    ctl.newConversation();
    ctl.setComposer({ endpoint: "epA", planMode: true, thinkingMode: "on", thinkingDepth: "high" });
    ctl.submit("one");
    const a = ctl.get().activeId!;
    expect(ctl.submit("queued")).toBe(true);
    ctl.newConversation();
    ctl.setComposer({ endpoint: "epB", planMode: false, thinkingMode: "off" });
    await until(() => hits(b, "POST /api/chat").length === 2);
    expect(hits(b, "POST /api/chat")[1].body).toMatchObject({
      message: "queued", conversation_id: a, endpoint: "epA", plan_mode: true, thinking_mode: "on", thinking_depth: "high",
    });
    expect(ctl.get().composer).toMatchObject({ endpoint: "epB", planMode: false, thinkingMode: "off" });
  });

  it("/clear during an answer empties what was shown before it and the answer goes on", async () => {
    // The second answer stops after "第" until the test lets it go on.
    const { ctl, kv, b } = await setup({
      "POST /api/chat": (body) => (body as { message: string }).message === "one"
        ? { stream: [sse({ type: "text_delta", content: "一" }), sse({ type: "done" })] }
        : { stream: [sse({ type: "text_delta", content: "第" })], hold: true },
    });
    ctl.submit("one");
    await until(() => streamingDone(ctl));
    ctl.submit("two");
    const id = ctl.get().activeId!;
    await until(() => last(ctl).content === "第");
    expect(ctl.submit("/clear")).toBe(true);
    const shown = () => ctl.get().messages.map((m) => `${m.role}:${m.content}`);
    expect(shown()).toEqual(["user:two", "assistant:第"]);
    b.release(sse({ type: "text_delta", content: "二" }) + sse({ type: "done" }));
    await until(() => streamingDone(ctl));
    expect(shown()).toEqual(["user:two", "assistant:第二"]);
    const cached = JSON.parse(kv.getItem(`chat_msgs_${id}`)!) as Array<{ content: string }>;
    expect(cached.map((m) => m.content)).toEqual(["two", "第二"]);
  });
});

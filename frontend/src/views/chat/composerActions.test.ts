import { afterEach, describe, expect, it } from "vitest";
import { sse } from "./testBackend";
import { hits, last, setup, streamingDone, teardown, until } from "./testController";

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
    expect(ctl.get().queues[id]).toEqual(["queued"]);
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
});

// @vitest-environment happy-dom
// A message the server refuses because the session ended was not sent, and goes back to the user.
// The chat controller over the page's own request door, the desktop connected to a loopback
// backend whose sessions end: where each kind of message comes back, and what stays of it.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatSnapshot } from "./core";
import { sse } from "./testBackend";
import { TEXTS, until } from "./testController";
import { chatOn, closeRemotes, startRemote } from "./testRemote";
import type { Attachment } from "./types";

// The desktop's bridge, before the page's modules read their run mode.
vi.hoisted(() => {
  (window as unknown as { __BRIVOK__: unknown }).__BRIVOK__ = { windowLabel: "main", events: new Map(), invoke: async () => null };
});

afterEach(closeRemotes);

/** The chat on A, a remote whose session ends at `end()` (see startRemote). */
async function chatOnA(o: { answer?: string[] } = {}) {
  const a = await startRemote(o);
  const { ctl, kv, exchange } = chatOn(a);
  return { ctl, b: a.b, kv, state: a.state, chats: a.chats, exchange: (text: string) => exchange(a, text), end: a.end };
}
type Env = Awaited<ReturnType<typeof chatOnA>>;

const PICTURE: Attachment = { type: "image", name: "图.png", size: 3, mimeType: "image/png", url: "data:image/png;base64,AAA" };

/** What the chat holds: the open conversation, the entries, the box, the note, the queues, the shown messages. */
function held(s: ChatSnapshot) {
  return {
    active: s.activeId === null ? null : "open",
    entries: s.conversations.map((c) => ({ title: c.title, count: c.messageCount, status: c.status })),
    input: s.input,
    note: s.notSent && { forOpen: s.notSent.convId === s.activeId, attachments: s.notSent.attachments.map((a) => a.name) },
    queued: Object.values(s.queues).flat().map((q) => ({ text: q.text, notSent: !!q.notSent })),
    shown: s.messages.map((m) => `${m.role}:${m.content}${m.askUser ? `?${m.askUser.answered ? "answered" : "open"}` : ""}`),
  };
}

interface Row {
  name: string;
  /** The backend's answers while the session stands (default: "好"). */
  answer?: string[];
  /** Once the session ended on the server: what the user does, and the state once the refusal was handled. */
  run(e: Env): Promise<void>;
  settled(s: ChatSnapshot): boolean;
  want: ReturnType<typeof held>;
}

const ROWS: Row[] = [
  {
    name: "the first message of a new conversation, with a picture: the conversation goes, the message and picture wait in the composer",
    run: async (e) => {
      e.end();
      expect(e.ctl.submit("你好", [PICTURE])).toBe(true);
    },
    settled: (s) => s.notSent !== null,
    want: { active: null, entries: [], input: "你好", note: { forOpen: true, attachments: ["图.png"] }, queued: [], shown: [] },
  },
  {
    name: "a message in an open conversation, more typed meanwhile: the conversation as it was, the message before what was typed",
    run: async (e) => {
      e.ctl.newConversation();
      await e.exchange("第一句");
      e.end();
      expect(e.ctl.submit("第二句")).toBe(true);
      e.ctl.inputChanged("又打了几个字");
    },
    settled: (s) => s.notSent !== null,
    want: {
      active: "open", entries: [{ title: "新对话", count: 2, status: "completed" }], input: "第二句\n又打了几个字",
      note: { forOpen: true, attachments: [] }, queued: [], shown: ["user:第一句", "assistant:好"],
    },
  },
  {
    name: "a queued message sent as the answer ends: back at the head of the queue, marked not sent",
    run: async (e) => {
      e.ctl.newConversation();
      e.state.held = true;
      expect(e.ctl.submit("第一句")).toBe(true);
      await until(() => e.chats() === 1);
      expect(e.ctl.submit("排队的话")).toBe(true);
      e.end();
      e.b.release(sse({ type: "done" }));
      await until(() => e.chats() === 2);
    },
    settled: (s) => Object.values(s.queues).flat().length > 0 && !Object.keys(s.streaming).length,
    want: {
      active: "open", entries: [{ title: "新对话", count: 2, status: "completed" }], input: "", note: null,
      queued: [{ text: "排队的话", notSent: true }], shown: ["user:第一句", "assistant:好"],
    },
  },
  {
    name: "an answer to a question: the question opens again, with a note in the conversation",
    answer: [sse({ type: "ask_user", question: "选哪个", options: [{ id: "a", label: "甲" }, { id: "b", label: "乙" }] }), sse({ type: "done" })],
    run: async (e) => {
      e.ctl.newConversation();
      await e.exchange("问我");
      const q = e.ctl.get().messages.find((m) => m.askUser)!;
      e.end();
      e.ctl.answerQuestion(q.id, { __single__: { ids: ["a"], other: null } });
    },
    settled: (s) => s.messages.some((m) => m.role === "system"),
    want: {
      active: "open", entries: [{ title: "新对话", count: 2, status: "completed" }], input: "", note: null, queued: [],
      shown: ["user:问我", "assistant:?open", `system:${TEXTS.notSentQuestion}`],
    },
  },
  {
    name: "a message whose conversation the user left before the refusal came: at the head of that conversation's queue",
    run: async (e) => {
      e.ctl.newConversation();
      await e.exchange("第一句");
      const first = e.ctl.get().activeId!;
      e.ctl.newConversation();
      const other = e.ctl.get().activeId!;
      e.ctl.open(first);
      e.end();
      e.state.refuseAfterMs = 300;
      expect(e.ctl.submit("给第一个对话的话")).toBe(true);
      e.ctl.open(other);
      await until(() => e.chats() === 2);
    },
    settled: (s) => Object.values(s.queues).flat().length > 0,
    want: {
      active: "open", entries: [{ title: "新对话", count: 0, status: "idle" }, { title: "新对话", count: 2, status: "completed" }], input: "",
      note: null, queued: [{ text: "给第一个对话的话", notSent: true }], shown: [],
    },
  },
];

describe("a message the server refused because the session ended", () => {
  it.each(ROWS)("$name", async ({ answer, run, settled, want }) => {
    const e = await chatOnA({ answer });
    await run(e);
    await until(() => settled(e.ctl.get()));
    expect(held(e.ctl.get())).toEqual(want);
  });
});

// @vitest-environment happy-dom
// What the composer holds belongs to the server it was typed on. The chat over the page's own
// request door, the desktop on remote A (whose session can end), then on remote B, then on A
// again: text in the box, a message put back unsent with its note, and pending attachments show
// on no other server and go to no other; back on A they are there again and go to A.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatSnapshot } from "./core";
import { type Backend } from "./testBackend";
import { until } from "./testController";
import { chatOn, closeRemotes, startRemote, type Remote } from "./testRemote";
import type { Attachment } from "./types";

// The desktop's bridge, before the page's modules read their run mode.
vi.hoisted(() => {
  (window as unknown as { __BRIVOK__: unknown }).__BRIVOK__ = { windowLabel: "main", events: new Map(), invoke: async () => null };
});

afterEach(closeRemotes);

const PICTURE: Attachment = { type: "image", name: "图.png", size: 3, mimeType: "image/png", url: "data:image/png;base64,AAA" };
const listsNothing: Backend["routes"] = {
  "GET /api/sessions": { json: { ready: true, sessions: [] } },
  "GET /api/chat/busy": { json: { busy_conversations: [] } },
  "GET /api/stats/tokens/context": { json: {} },
};

/** What the composer holds, and the conversation open. */
function holds(s: ChatSnapshot) {
  return {
    open: s.activeId,
    input: s.input,
    note: s.notSent && { forOpen: s.notSent.convId === s.activeId, attachments: s.notSent.attachments.map((a) => a.name) },
    attachments: s.attachments.map((a) => a.name),
  };
}

type Env = ReturnType<typeof chatOn> & { a: Remote };
const posted = (r: Remote) =>
  r.b.hits.filter((h) => h.method === "POST" && h.path === "/api/chat").map((h) => h.body as { message: string; attachments?: { name: string }[] });

interface Row {
  name: string;
  /** What the user does on A; the composer then holds `want`. */
  onA(e: Env): Promise<void>;
  settled(s: ChatSnapshot): boolean;
  want: Omit<ReturnType<typeof holds>, "open">;
}

const ROWS: Row[] = [
  {
    name: "text typed in the box, with a picture attached",
    onA: async ({ ctl }) => {
      ctl.newConversation();
      ctl.inputChanged("在 A 上打的字");
      ctl.updateAttachments((l) => [...l, PICTURE]);
    },
    settled: () => true,
    want: { input: "在 A 上打的字", note: null, attachments: ["图.png"] },
  },
  {
    name: "the first message of a new conversation put back unsent, with its picture",
    onA: async ({ ctl, a }) => {
      a.end();
      expect(ctl.submit("给 A 的话", [PICTURE])).toBe(true);
    },
    settled: (s) => s.notSent !== null,
    want: { input: "给 A 的话", note: { forOpen: true, attachments: ["图.png"] }, attachments: ["图.png"] },
  },
  {
    name: "a message put back unsent in an open conversation, more typed after it",
    onA: async ({ ctl, a, exchange }) => {
      ctl.newConversation();
      await exchange(a, "第一句");
      a.end();
      expect(ctl.submit("第二句")).toBe(true);
      await until(() => ctl.get().notSent !== null);
      ctl.inputChanged(`${ctl.get().input}\n又打了几个字`);
    },
    settled: (s) => s.notSent !== null,
    want: { input: "第二句\n又打了几个字", note: { forOpen: true, attachments: [] }, attachments: [] },
  },
];

describe("what the composer holds at a change of server", () => {
  it.each(ROWS)("$name: none of it on B nor sent there; back on A it is there and goes to A", async ({ onA, settled, want }) => {
    const a = await startRemote({ routes: listsNothing });
    const b = await startRemote({ routes: listsNothing });
    const env = { ...chatOn(a), a };
    const { ctl, moveTo } = env;
    ctl.setServiceRunning(true);
    await onA(env);
    await until(() => settled(ctl.get()));
    const onServerA = holds(ctl.get());
    expect({ ...onServerA, open: undefined }).toEqual({ ...want, open: undefined });
    const sentToA = posted(a).length;

    moveTo(b);
    await until(() => b.b.hits.some((h) => h.path.startsWith("/api/sessions")) && !ctl.get().listLoading);
    expect(holds(ctl.get())).toEqual({ open: null, input: "", note: null, attachments: [] });
    // Send pressed on B with what the composer holds: nothing goes; B's own message goes alone.
    expect(ctl.submit(ctl.get().input, ctl.get().attachments)).toBe(false);
    expect(ctl.submit("B 的问题", ctl.get().attachments)).toBe(true);
    await until(() => b.chats() === 1 && !Object.keys(ctl.get().streaming).length);
    expect(posted(b)).toEqual([expect.objectContaining({ message: "B 的问题" })]);
    expect(posted(b)[0].attachments).toBeUndefined();

    // Back on A, logged in again.
    a.state.ended = false;
    moveTo(a);
    expect(holds(ctl.get())).toEqual(onServerA);
    expect(ctl.submit(ctl.get().input, ctl.get().attachments)).toBe(true);
    await until(() => a.chats() > sentToA && !Object.keys(ctl.get().streaming).length);
    const last = posted(a).at(-1)!;
    expect(last.message).toBe(want.input);
    expect((last.attachments ?? []).map((x) => x.name)).toEqual(want.attachments);
    expect(posted(b)).toHaveLength(1);
  });
});

// A message the server refused because the session ended was not sent: nothing of it stays as if
// it had been (its user message, the empty answer, an entry made only for it), and it goes back to
// the user with a note. Typed in the composer and its conversation still open: back into the
// composer (before what was typed since), attachments included; from the queue, or its
// conversation no longer open: back to the head of that conversation's queue. An answer to a
// question: the question opens again, with a note in the conversation.
import { removeMessages } from "./cache";
import type { ChatCore, StreamRec } from "./core";
import { makeId, type Message } from "./types";

export function putBack(core: ChatCore, rec: StreamRec): void {
  const d = core.d;
  if (rec.idle !== null) d.clearTimeout(rec.idle);
  core.streams.delete(rec.convId);
  if (core.turnStamps.get(rec.convId) === rec.stamp) core.turnStamps.delete(rec.convId);
  if (core.disposed) return;
  const { [rec.convId]: _s, ...streaming } = core.snap.streaming;
  core.set({ streaming });
  const entry = core.entry(rec.convId);
  // Deleted meanwhile: the user let it go with its conversation.
  if (!entry) return;
  const sent = rec.sent;
  const open = core.snap.activeId === rec.convId;
  let messages = rec.messages.filter((m) => m.id !== rec.userId && m.id !== rec.asst.id);
  if (sent.question) {
    messages = messages.map((m) =>
      m.id === sent.question && m.askUser ? { ...m, askUser: { ...m.askUser, answered: false, answer: undefined } } : m,
    );
    const note: Message = { id: makeId(d.now()), role: "system", content: d.texts.notSentQuestion, timestamp: d.now() };
    messages = [...messages, note];
  }
  const toComposer = !sent.question && !sent.queued && open;

  if (sent.created && toComposer) {
    // The entry was made only for this message: it goes, and the message waits for a new one.
    removeMessages(d.storage, rec.convId);
    core.sentHere.delete(rec.convId);
    core.set({ conversations: core.snap.conversations.filter((c) => c.id !== rec.convId), activeId: null, messages: [] });
  } else {
    core.save(rec.convId, messages);
    if (open) core.set({ messages });
    core.patchConv(rec.convId, { status: sent.status, ...(sent.created ? { messageCount: 0, lastMessage: "" } : {}) });
  }

  if (sent.question) return;
  if (toComposer) {
    core.putBackIntoComposer(rec.sentText, sent.created ? null : rec.convId, sent.attachments);
    return;
  }
  const queue = core.snap.queues[rec.convId] ?? [];
  const item = { text: rec.sentText, settings: sent.settings, server: core.server(), attachments: sent.attachments, notSent: true };
  core.set({ queues: { ...core.snap.queues, [rec.convId]: [item, ...queue] } });
}

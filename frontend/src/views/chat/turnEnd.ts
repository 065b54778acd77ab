// The end of an answer: a refused request's text, the final message and its
// cache, the entry's figures, the generated title, the queue and recovery.
// An answer cut by a connection change ends as a stop and asks nothing more.
import { interpolate } from "../../i18n";
import { loadMessages } from "./cache";
import { recoveryCandidate } from "./conversations";
import { onOwnConnection, type ChatCore, type QueuedMessage, type StreamRec } from "./core";
import { recoverTurn } from "./recovery";
import { rebuild, type Painter } from "./turnPaint";
import { putBack } from "./unsent";
import type { Message } from "./types";

/** "unsent": the server refused the message because the session ended. */
export type Outcome = "done" | "ended" | "aborted" | "error" | "http" | "unsent";

/** Sends a queued message as a normal one; false when it was refused. */
export type SendQueued = (convId: string, item: QueuedMessage) => boolean;

/** The text of a refused POST /api/chat: busy elsewhere (409), else the status and body. */
export async function httpFailure(core: ChatCore, rec: StreamRec, resp: Response): Promise<void> {
  let text = "";
  try {
    text = await resp.text();
  } catch {
    text = "";
  }
  if (resp.status === 409) {
    let j: Record<string, unknown> = {};
    try {
      j = JSON.parse(text) as Record<string, unknown>;
    } catch {
      j = {};
    }
    if (j.error === "conversation_busy") {
      core.set({ busy: { ...core.snap.busy, [rec.convId]: String(j.busy_client_id ?? "") } });
      rec.acc.content = core.d.texts.busyOnOtherDevice;
      core.patchConv(rec.convId, { status: "idle" });
      return;
    }
  }
  rec.acc.content = interpolate(core.d.texts.errorAnswer, { status: resp.status, body: text || core.d.texts.requestFailed });
  rec.acc.error = true;
  core.patchConv(rec.convId, { status: "error" });
}

export async function finishTurn(core: ChatCore, painter: Painter, rec: StreamRec, outcome: Outcome, error: string, sendQueued: SendQueued): Promise<void> {
  const d = core.d;
  if (rec.idle !== null) d.clearTimeout(rec.idle);
  if (rec.stopTimer !== null) d.clearTimeout(rec.stopTimer);
  rec.stopTimer = null;
  if (outcome === "unsent") {
    putBack(core, rec);
    return;
  }
  const acc = rec.acc;
  let recoverAfter = 0;
  // The page left the connection the answer was asked under: it ends as a stop, and nothing of
  // its conversation (health, history, title, recovery, queue) goes to the server in use now.
  if (!onOwnConnection(rec)) rec.cut = true;
  // Once the user asked to stop, however the stream ends (the page's abort,
  // or the backend honouring the cancel by closing it or sending "done"),
  // the answer is the user's stop.
  const stopped = (rec.userStopped || rec.cut) && outcome !== "http";
  if (stopped) {
    if (!acc.content.trim()) acc.content = d.texts.aborted;
  } else if (outcome === "aborted") {
    recoverAfter = 4000;
  } else if (outcome === "ended") {
    if (!acc.content.trim() && !acc.askUser) {
      acc.content = d.texts.noReply;
      acc.error = true;
    }
    recoverAfter = 3000;
  } else if (outcome === "error") {
    let online = false;
    try {
      const r = await d.stream(core.url("/api/health"), { signal: AbortSignal.timeout(5000) });
      online = r.ok;
    } catch {
      online = false;
    }
    const hint = online ? d.texts.backendOnlineUpstreamHint : d.texts.backendServiceHint;
    if (!acc.content.trim()) {
      acc.content = `${interpolate(d.texts.connectionFailed, { error })}\n\n${hint}`;
      acc.error = true;
    }
    recoverAfter = 3000;
  } else if (outcome === "done" && !acc.hasVisibleResult()) {
    try {
      const found = recoveryCandidate(await core.fetchHistory(rec.convId), rec.sentAt, rec.sentText);
      if (found?.content) acc.content = found.content;
    } catch {
      /* keep it empty */
    }
  }
  acc.stopped = stopped;
  acc.endRunning();
  rec.dirty = false;
  rebuild(rec, false);
  core.streams.delete(rec.convId);
  if (core.disposed) return;
  // Its entry may be of a server the page has left: kept aside, it is no deleted one.
  const deleted = !core.entry(rec.convId);
  const { [rec.convId]: _s, ...streaming } = core.snap.streaming;
  core.set({ streaming });
  if (deleted) return;
  core.save(rec.convId, rec.messages);
  if (core.snap.activeId === rec.convId) core.set({ messages: rec.messages });
  core.patchConv(rec.convId, (c) => ({
    lastMessage: rec.sentText.slice(0, 60), timestamp: d.now(), messageCount: c.messageCount + 2,
    status: outcome === "http" ? c.status : "completed",
  }));
  const conv = core.entry(rec.convId);
  const own = onOwnConnection(rec);
  if (own && conv && !conv.titleGenerated && conv.messageCount <= 2) void generateTitle(core, rec, rec.sentText);
  if (stopped) core.subs.get(rec.convId)?.stop();
  else core.subs.get(rec.convId)?.streamEnded();
  d.setTimeout(() => collapseChain(core, rec.convId, rec.asst.id), 1500);
  if (recoverAfter && own) void recoverTurn(core, rec, recoverAfter);
  const queued = core.snap.queues[rec.convId];
  if (queued?.length && own) {
    d.setTimeout(() => {
      const q = core.snap.queues[rec.convId];
      if (!q?.length || core.streams.has(rec.convId)) return;
      // Never to another server: queued under one the page has left, it stays with a note.
      if (!core.queuedSendable(rec.convId, 0)) return;
      // A refused send (busy elsewhere, an organisation command) leaves it queued.
      if (sendQueued(rec.convId, q[0])) core.removeQueued(rec.convId, 0);
    }, 100);
  }
}

/** 1.5 s after an answer ends its thinking-chain groups collapse, on screen or in the cache. */
function collapseChain(core: ChatCore, convId: string, msgId: string): void {
  if (core.streams.has(convId)) return;
  const fold = (m: Message) => (m.id === msgId && m.thinkingChain ? { ...m, thinkingChain: m.thinkingChain.map((g) => ({ ...g, collapsed: true })) } : m);
  if (core.snap.activeId === convId) {
    if (core.snap.messages.some((m) => m.id === msgId && m.thinkingChain)) core.setShown(core.snap.messages.map(fold));
  } else {
    const msgs = loadMessages(core.d.storage, convId);
    if (msgs.some((m) => m.id === msgId && m.thinkingChain)) core.save(convId, msgs.map(fold));
  }
}

/** The title the backend makes of a new conversation's first message; asked only of the answer's own server. */
async function generateTitle(core: ChatCore, rec: StreamRec, message: string): Promise<void> {
  if (!onOwnConnection(rec)) return;
  try {
    const r = await core.post("/api/sessions/generate-title", { message, conversation_id: rec.convId }, { signal: AbortSignal.timeout(15000) });
    const j = (await r.json()) as { title?: unknown };
    if (!onOwnConnection(rec)) return;
    if (typeof j.title === "string" && j.title.trim()) core.patchConv(rec.convId, { title: j.title.trim(), titleGenerated: true });
  } catch {
    /* background */
  }
}

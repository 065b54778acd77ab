// Answers: the user message and the streamed assistant message, POST /api/chat and
// its stream, stop/skip/insert, the idle guard and the page's resume. What the
// events do (turnEvents.ts), screen updates (turnPaint.ts) and the end of an
// answer (turnEnd.ts) live beside it. An answer belongs to the connection it was
// asked under: once the page leaves that one, the answer is cut and nothing of its
// conversation goes to the server in use.
import { loadMessages } from "./cache";
import { onOwnConnection, type ChatCore, type SendSettings, type StreamRec } from "./core";
import { resumeTurns } from "./recovery";
import { readEventStream, type StreamEvent } from "./sse";
import { AnswerState } from "./stream";
import { finishTurn, httpFailure, type Outcome } from "./turnEnd";
import { placeInsert, streamHooks } from "./turnEvents";
import { Painter } from "./turnPaint";
import { makeId, type Attachment, type Conversation, type Message } from "./types";
import { wireAttachment } from "./attachments";
import { interpolate } from "../../i18n";
import { currentStamp, isSessionEnded, isStale } from "../../service/backend/connection";

export { MAX_PAINT_GAP_MS, MIN_PAINT_GAP_MS } from "./turnPaint";

export interface SendOptions {
  /** The user message shows this instead of the sent text (answers to questions). */
  display?: string;
  attachments?: Attachment[];
  convId?: string;
  /** The composer settings to send with (a queued message's own); else the composer's. */
  settings?: SendSettings;
  /** It comes from the conversation's queue. */
  queued?: boolean;
  /** The id of the question it answers. */
  question?: string;
}

export const IDLE_MS = 300_000;

export class Turns {
  private readonly painter: Painter;

  constructor(private readonly core: ChatCore) {
    this.painter = new Painter(core);
  }

  /**
   * A normal answer: user message, empty assistant message, POST /api/chat and
   * the stream. It goes with `settings` when given (a queued message keeps its
   * own conversation's), else with the composer's.
   */
  send(text: string, opts: SendOptions = {}): boolean {
    const core = this.core;
    const attachments = opts.attachments ?? [];
    if (!text && !attachments.length) return false;
    if (core.snap.orgRunning) return false;
    let id = opts.convId ?? core.snap.activeId;
    if (id && (core.streams.has(id) || core.snap.busy[id])) return false;
    const now = core.d.now();
    const c = opts.settings ?? core.snap.composer;
    const created = !id;
    const status = (id && core.entry(id)?.status) || "idle";
    if (!id) {
      id = makeId(now);
      const conv: Conversation = {
        id, title: text.slice(0, 30) || core.d.texts.newConversation, lastMessage: text, timestamp: now, messageCount: 1, status: "running",
        server: core.connectionServer(),
        ...(core.multiAgent && c.agentProfile !== "default" ? { agentProfileId: c.agentProfile } : {}),
        ...(c.endpoint !== "auto" ? { endpointId: c.endpoint } : {}),
      };
      core.set({ conversations: [conv, ...core.snap.conversations], activeId: id, messages: [] });
    } else {
      core.patchConv(id, { status: "running" });
    }
    const convId = id;
    core.sentHere.add(convId);
    const user: Message = { id: makeId(now), role: "user", content: opts.display ?? text, timestamp: now, ...(attachments.length ? { attachments } : {}) };
    const asst: Message = { id: makeId(now + 1), role: "assistant", content: "", timestamp: now, streaming: true };
    const base = core.snap.activeId === convId ? core.snap.messages : loadMessages(core.d.storage, convId);
    const rec: StreamRec = {
      convId, abort: new AbortController(), reader: null, userStopped: false, messages: [...base, user, asst], userId: user.id, asst,
      acc: new AnswerState(core.d.now, (message) => interpolate(core.d.texts.streamError, { message })), sentText: text, sentAt: now, dirty: false, idle: null, stopTimer: null,
      stamp: currentStamp(), cut: false,
      sent: {
        created, status, attachments, queued: !!opts.queued, ...(opts.question ? { question: opts.question } : {}),
        settings: { endpoint: c.endpoint, planMode: c.planMode, thinkingMode: c.thinkingMode, thinkingDepth: c.thinkingDepth, agentProfile: c.agentProfile },
      },
    };
    core.turnStamps.set(convId, rec.stamp);
    core.streams.set(convId, rec);
    if (core.snap.activeId === convId) core.cancelCacheWrite();
    core.set({
      streaming: { ...core.snap.streaming, [convId]: true }, sendSeq: core.snap.sendSeq + 1,
      ...(core.snap.activeId === convId ? { messages: rec.messages } : {}),
      // What the composer sends takes the place of a message put back into it.
      ...(opts.queued || opts.question ? {} : { notSent: null }),
    });
    const body: Record<string, unknown> = {
      message: text,
      conversation_id: convId,
      plan_mode: c.planMode,
      endpoint: c.endpoint === "auto" ? null : c.endpoint,
      thinking_mode: c.thinkingMode === "auto" ? null : c.thinkingMode,
      thinking_depth: c.thinkingMode === "off" ? null : c.thinkingDepth,
      client_id: core.clientId,
    };
    if (core.multiAgent) body.agent_profile_id = c.agentProfile;
    if (attachments.length) body.attachments = attachments.map(wireAttachment);
    void this.run(rec, body);
    return true;
  }

  private restartIdle(rec: StreamRec): void {
    const d = this.core.d;
    if (rec.idle !== null) d.clearTimeout(rec.idle);
    rec.idle = d.setTimeout(() => {
      rec.idle = null;
      if (d.hidden()) this.restartIdle(rec);
      else this.abortStream(rec, "idle_timeout", false);
    }, IDLE_MS);
  }

  abortStream(rec: StreamRec, reason: string, byUser: boolean): void {
    if (rec.abort.signal.aborted) return;
    if (byUser) rec.userStopped = true;
    rec.abort.abort(new DOMException(reason, "AbortError"));
    rec.reader?.cancel().catch(() => {});
  }

  private async run(rec: StreamRec, body: Record<string, unknown>): Promise<void> {
    const core = this.core;
    this.restartIdle(rec);
    let outcome: Outcome = "ended";
    let error = "";
    try {
      const resp = await core.d.stream(core.url("/api/chat"), {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), signal: rec.abort.signal,
      });
      if (!resp.ok) {
        outcome = "http";
        await httpFailure(core, rec, resp);
      } else if (!resp.body) {
        outcome = "ended";
      } else {
        const reader = resp.body.getReader();
        rec.reader = reader;
        if (rec.abort.signal.aborted) reader.cancel().catch(() => {});
        const hooks = streamHooks(core, this.painter, rec);
        await readEventStream(reader, (events: StreamEvent[]) => {
          this.restartIdle(rec);
          let changed = false;
          let ended = false;
          for (const ev of events) {
            if (rec.acc.apply(ev, hooks)) changed = true;
            if (ev.type === "done") {
              ended = true;
              break;
            }
          }
          if (ended) this.painter.showEnd(rec);
          else if (changed) {
            rec.dirty = true;
            this.painter.schedule();
          }
          return ended;
        }, core.d.pacing);
        outcome = rec.abort.signal.aborted ? "aborted" : rec.acc.gotDone ? "done" : "ended";
        // The answer shown at "done" is drawn before the bookkeeping of its end.
        if (outcome === "done") await this.painter.afterFrame();
      }
    } catch (e) {
      if (rec.abort.signal.aborted) outcome = "aborted";
      // The server refused it because the session ended: it was not sent, and goes back to the user.
      else if (isSessionEnded(e)) outcome = "unsent";
      else if (isStale(e)) {
        // The page changed server: the answer ends where it is, as a stop, with nothing asked of the new server.
        rec.cut = true;
        outcome = "aborted";
      } else {
        outcome = "error";
        error = e instanceof Error ? e.message : String(e);
      }
    }
    await finishTurn(core, this.painter, rec, outcome, error, (convId, item) =>
      this.send(item.text, { convId, settings: item.settings, attachments: item.attachments, queued: true }));
  }

  // ---- stop, skip, insert --------------------------------------------------

  async stop(convId = this.core.snap.activeId): Promise<void> {
    const core = this.core;
    const rec = convId ? core.streams.get(convId) : undefined;
    if (!rec) return;
    // The backend may honour the cancel by ending the stream before its answer arrives here.
    rec.userStopped = true;
    // An answer of a connection the page has left: its cancel goes to no other server.
    if (!onOwnConnection(rec)) {
      this.abortStream(rec, "user_stop", true);
      return;
    }
    try {
      await core.post("/api/chat/cancel", { conversation_id: rec.convId, reason: "用户从界面取消任务" });
      rec.stopTimer = core.d.setTimeout(() => {
        if (core.streams.get(rec.convId) === rec) this.abortStream(rec, "user_stop", true);
      }, 2000);
    } catch {
      this.abortStream(rec, "user_stop", true);
    }
  }

  skip(convId = this.core.snap.activeId): void {
    if (!convId) return;
    const rec = this.core.streams.get(convId);
    if (rec && !onOwnConnection(rec)) return;
    this.core.post("/api/chat/skip", { conversation_id: convId, reason: "用户从界面跳过步骤" }).catch(() => {});
  }

  insert(convId: string, text: string): void {
    const rec = this.core.streams.get(convId);
    if (!rec || !text || !onOwnConnection(rec)) return;
    placeInsert(this.core, this.painter, rec, text, false);
    this.core.post("/api/chat/insert", { conversation_id: convId, message: text }).catch(() => {});
  }

  /** The page came back from the background: answers in flight are aborted and recovered. */
  resume(): void {
    resumeTurns(this.core, (rec, reason) => this.abortStream(rec, reason, false));
  }

  /**
   * The page's connection changed: answers asked under another one are cut at once (not at
   * their next piece) and their sub-agent polls end.
   */
  connectionChanged(): void {
    for (const rec of this.core.streams.values()) {
      if (onOwnConnection(rec)) continue;
      rec.cut = true;
      this.abortStream(rec, "connection_changed", false);
    }
    for (const [convId, stamp] of [...this.core.turnStamps]) {
      if (onOwnConnection({ stamp }) || this.core.streams.has(convId)) continue;
      this.core.subs.get(convId)?.stop();
      this.core.turnStamps.delete(convId);
    }
  }

  dispose(): void {
    for (const rec of this.core.streams.values()) {
      if (rec.idle !== null) this.core.d.clearTimeout(rec.idle);
      if (rec.stopTimer !== null) this.core.d.clearTimeout(rec.stopTimer);
      this.abortStream(rec, "destroyed", false);
    }
    this.core.streams.clear();
  }
}

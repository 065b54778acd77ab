// Answers: the user message and the streamed assistant message, the events
// applied as they arrive and painted once per frame, stop/skip/insert, the
// idle guard and the end of an answer (texts, cache, title, queue, recovery).
import { loadMessages } from "./cache";
import { recoveryCandidate } from "./conversations";
import type { ChatCore, SendSettings, StreamRec } from "./core";
import { recoverTurn, resumeTurns } from "./recovery";
import { readEventStream, type StreamEvent } from "./sse";
import { AnswerState, type StreamHooks } from "./stream";
import { delegatedAgents } from "./subagents";
import { trackerOf } from "./subagentLink";
import { makeId, type Attachment, type Conversation, type Message } from "./types";
import { wireAttachment } from "./attachments";
import { interpolate } from "../../i18n";
import { isStale } from "../../service/backend/connection";

export interface SendOptions {
  /** The user message shows this instead of the sent text (answers to questions). */
  display?: string;
  attachments?: Attachment[];
  convId?: string;
  /** The composer settings to send with (a queued message's own); else the composer's. */
  settings?: SendSettings;
}

export const IDLE_MS = 300_000;
/** The shortest time between two screen updates of a streaming answer. */
export const MIN_PAINT_GAP_MS = 40;
/**
 * While pieces pour in, drawing may hold the thread for at most a third of the
 * time: the gap is also three times what the last update took to draw (up to
 * MAX_PAINT_GAP_MS), so slow drawing does not hold up the reading.
 */
export const MAX_PAINT_GAP_MS = 150;
const DRAW_SHARE = 3;

type Outcome = "done" | "ended" | "aborted" | "error" | "http";

export class Turns {
  private frameQueued = false;
  private lastPaint = -Infinity;
  private drawCost = 0;

  constructor(private readonly core: ChatCore) {}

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
    if (!id) {
      id = makeId(now);
      const conv: Conversation = {
        id, title: text.slice(0, 30) || core.d.texts.newConversation, lastMessage: text, timestamp: now, messageCount: 1, status: "running",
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
    };
    core.streams.set(convId, rec);
    if (core.snap.activeId === convId) core.cancelCacheWrite();
    core.set({
      streaming: { ...core.snap.streaming, [convId]: true }, sendSeq: core.snap.sendSeq + 1,
      ...(core.snap.activeId === convId ? { messages: rec.messages } : {}),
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

  private hooks(rec: StreamRec): StreamHooks {
    const core = this.core;
    return {
      userInsert: (content) => this.placeInsert(rec, content, true),
      completeEarlierPlans: () => {
        rec.messages = rec.messages.map((m) =>
          m.id !== rec.asst.id && m.plan && m.plan.status === "in_progress" ? { ...m, plan: { ...m.plan, status: "completed" } } : m);
      },
      uiPreference: (theme, lang) => core.d.uiPreference?.(theme, lang),
      agentSwitch: (name, reason) => {
        const note: Message = { id: makeId(core.d.now()), role: "system", content: interpolate(core.d.texts.agentSwitched, { name }) + (reason ? ` — ${reason}` : ""), timestamp: core.d.now() };
        const i = rec.messages.findIndex((m) => m.id === rec.asst.id);
        rec.messages = [...rec.messages.slice(0, i), note, ...rec.messages.slice(i)];
        rec.dirty = true;
        this.scheduleFrame();
      },
      handoff: (agent, reason) => agent && trackerOf(core, rec.convId).start([agent], reason),
      toolStart: (tool, args) => {
        const reason = String(args.reason ?? args.task ?? args.description ?? "");
        trackerOf(core, rec.convId).start(delegatedAgents(tool, args, core.d.now()), reason);
      },
      toolEnd: (tool, isError) => {
        trackerOf(core, rec.convId).end(isError);
        if (tool === "create_agent" && !isError) (core.reloadProfiles ?? core.d.reloadProfiles)?.();
      },
      usage: (used, limit) => core.setContext(used, limit),
    };
  }

  /** An inserted user message goes before the streaming assistant message. */
  private placeInsert(rec: StreamRec, content: string, fromBackend: boolean): void {
    const core = this.core;
    const i = rec.messages.findIndex((m) => m.id === rec.asst.id);
    if (i < 0) return;
    if (fromBackend) {
      const now = core.d.now();
      if (rec.messages.slice(0, i).some((m) => m.role === "user" && m.content === content && now - m.timestamp <= 10_000)) return;
      const j = rec.messages.findIndex((m, k) => k > i && m.role === "user" && m.content === content && now - m.timestamp <= 10_000);
      if (j >= 0) {
        const moved = rec.messages[j];
        const rest = rec.messages.filter((_, k) => k !== j);
        rec.messages = [...rest.slice(0, i), moved, ...rest.slice(i)];
        rec.dirty = true;
        this.scheduleFrame();
        return;
      }
    }
    const msg: Message = { id: makeId(core.d.now()), role: "user", content, timestamp: core.d.now() };
    rec.messages = [...rec.messages.slice(0, i), msg, ...rec.messages.slice(i)];
    if (!fromBackend && rec.convId === core.snap.activeId) {
      core.set({ messages: rec.messages });
      return;
    }
    rec.dirty = true;
    this.scheduleFrame();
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
        await this.httpFailure(rec, resp);
      } else if (!resp.body) {
        outcome = "ended";
      } else {
        const reader = resp.body.getReader();
        rec.reader = reader;
        if (rec.abort.signal.aborted) reader.cancel().catch(() => {});
        const hooks = this.hooks(rec);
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
          if (ended) this.showEnd(rec);
          else if (changed) {
            rec.dirty = true;
            this.scheduleFrame();
          }
          return ended;
        }, core.d.pacing);
        outcome = rec.abort.signal.aborted ? "aborted" : rec.acc.gotDone ? "done" : "ended";
        // The answer shown at "done" is drawn before the bookkeeping of its end.
        if (outcome === "done") await this.afterFrame();
      }
    } catch (e) {
      if (rec.abort.signal.aborted) outcome = "aborted";
      else if (isStale(e)) {
        // The page changed server: the answer ends where it is, as a stop, with nothing asked of the new server.
        rec.userStopped = true;
        outcome = "aborted";
      } else {
        outcome = "error";
        error = e instanceof Error ? e.message : String(e);
      }
    }
    await this.finish(rec, outcome, error);
  }

  private async httpFailure(rec: StreamRec, resp: Response): Promise<void> {
    const core = this.core;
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

  /** Resolves once the next frame is drawn. */
  private afterFrame(): Promise<void> {
    const d = this.core.d;
    return new Promise((resolve) => d.frame(() => void (d.pacing ? d.pacing.yieldTask() : Promise.resolve()).then(resolve)));
  }

  private scheduleFrame(): void {
    if (this.frameQueued) return;
    this.frameQueued = true;
    const pacing = this.core.d.pacing;
    const run = () => {
      // While pieces pour in, a frame without a screen update is cheap and lets
      // the reading go on; the end of an answer is shown at once.
      const now = pacing?.now();
      const gap = Math.min(MAX_PAINT_GAP_MS, Math.max(MIN_PAINT_GAP_MS, DRAW_SHARE * this.drawCost));
      if (now !== undefined && now - this.lastPaint < gap) {
        this.core.d.frame(run);
        return;
      }
      this.frameQueued = false;
      this.paint();
      if (pacing && now !== undefined) {
        this.lastPaint = now;
        // The next task runs once this frame is drawn.
        void pacing.yieldTask().then(() => {
          this.drawCost = pacing.now() - now;
        });
      }
    };
    this.core.d.frame(run);
  }

  /** One screen update for every stream that changed since the last one. */
  private paint(): void {
    let shown: Message[] | null = null;
    for (const rec of this.core.streams.values()) {
      if (!rec.dirty) continue;
      rec.dirty = false;
      this.rebuild(rec, !rec.acc.gotDone);
      if (rec.convId === this.core.snap.activeId) shown = rec.messages;
    }
    if (shown) this.core.set({ messages: shown });
  }

  /** "done": the finished answer is shown at once; the body is read on to its end. */
  private showEnd(rec: StreamRec): void {
    rec.dirty = false;
    this.rebuild(rec, false);
    if (rec.convId === this.core.snap.activeId) this.core.set({ messages: rec.messages });
  }

  private rebuild(rec: StreamRec, streaming: boolean): void {
    const next = rec.acc.build(rec.asst, streaming);
    rec.messages = rec.messages.map((m) => (m.id === rec.asst.id ? next : m));
  }

  private async finish(rec: StreamRec, outcome: Outcome, error: string): Promise<void> {
    const core = this.core;
    const d = core.d;
    if (rec.idle !== null) d.clearTimeout(rec.idle);
    if (rec.stopTimer !== null) d.clearTimeout(rec.stopTimer);
    rec.stopTimer = null;
    const acc = rec.acc;
    let recoverAfter = 0;
    // Once the user asked to stop, however the stream ends (the page's abort,
    // or the backend honouring the cancel by closing it or sending "done"),
    // the answer is the user's stop.
    const stopped = rec.userStopped && outcome !== "http";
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
    this.rebuild(rec, false);
    core.streams.delete(rec.convId);
    if (core.disposed) return;
    const deleted = !core.snap.conversations.some((c) => c.id === rec.convId);
    const { [rec.convId]: _s, ...streaming } = core.snap.streaming;
    core.set({ streaming });
    if (deleted) return;
    core.save(rec.convId, rec.messages);
    if (core.snap.activeId === rec.convId) core.set({ messages: rec.messages });
    core.patchConv(rec.convId, (c) => ({
      lastMessage: rec.sentText.slice(0, 60), timestamp: d.now(), messageCount: c.messageCount + 2,
      status: outcome === "http" ? c.status : "completed",
    }));
    const conv = core.snap.conversations.find((c) => c.id === rec.convId);
    if (conv && !conv.titleGenerated && conv.messageCount <= 2) void this.generateTitle(rec.convId, rec.sentText);
    if (stopped) core.subs.get(rec.convId)?.stop();
    else core.subs.get(rec.convId)?.streamEnded();
    d.setTimeout(() => this.collapseChain(rec.convId, rec.asst.id), 1500);
    if (recoverAfter) void recoverTurn(core, rec, recoverAfter);
    const queued = core.snap.queues[rec.convId];
    if (queued?.length) {
      d.setTimeout(() => {
        const q = core.snap.queues[rec.convId];
        if (!q?.length || core.streams.has(rec.convId)) return;
        // Never to another server: queued under one the page has left, it stays with a note.
        if (!core.queuedSendable(rec.convId, 0)) return;
        // A refused send (busy elsewhere, an organisation command) leaves it queued.
        if (this.send(q[0].text, { convId: rec.convId, settings: q[0].settings })) core.removeQueued(rec.convId, 0);
      }, 100);
    }
  }

  private collapseChain(convId: string, msgId: string): void {
    const core = this.core;
    if (core.streams.has(convId)) return;
    const fold = (m: Message) => (m.id === msgId && m.thinkingChain ? { ...m, thinkingChain: m.thinkingChain.map((g) => ({ ...g, collapsed: true })) } : m);
    if (core.snap.activeId === convId) {
      if (core.snap.messages.some((m) => m.id === msgId && m.thinkingChain)) core.setShown(core.snap.messages.map(fold));
    } else {
      const msgs = loadMessages(core.d.storage, convId);
      if (msgs.some((m) => m.id === msgId && m.thinkingChain)) core.save(convId, msgs.map(fold));
    }
  }

  private async generateTitle(convId: string, message: string): Promise<void> {
    try {
      const r = await this.core.post("/api/sessions/generate-title", { message, conversation_id: convId }, { signal: AbortSignal.timeout(15000) });
      const j = (await r.json()) as { title?: unknown };
      if (typeof j.title === "string" && j.title.trim()) this.core.patchConv(convId, { title: j.title.trim(), titleGenerated: true });
    } catch {
      /* background */
    }
  }

  // ---- stop, skip, insert --------------------------------------------------

  async stop(convId = this.core.snap.activeId): Promise<void> {
    const core = this.core;
    const rec = convId ? core.streams.get(convId) : undefined;
    if (!rec) return;
    // The backend may honour the cancel by ending the stream before its answer arrives here.
    rec.userStopped = true;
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
    this.core.post("/api/chat/skip", { conversation_id: convId, reason: "用户从界面跳过步骤" }).catch(() => {});
  }

  insert(convId: string, text: string): void {
    const rec = this.core.streams.get(convId);
    if (!rec || !text) return;
    this.placeInsert(rec, text, false);
    this.core.post("/api/chat/insert", { conversation_id: convId, message: text }).catch(() => {});
  }

  /** The page came back from the background: answers in flight are aborted and recovered. */
  resume(): void {
    resumeTurns(this.core, (rec, reason) => this.abortStream(rec, reason, false));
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

// The conversation list: the backend's sessions merged into the cached list,
// the data-epoch reset, busy marks of other clients, opening (cache first,
// history merged), new/delete/pin/rename and the event socket's messages.
// The list shown is that of the server in use; at a change of server the
// open conversation of the server left closes, the composer shows what it held
// on the new server, and the new server's list loads.
import { epochKey, loadMessages, readText, removeMessages, writeText } from "./cache";
import { lateHistory, mergeHistory, mergeSessions, sessionsRetryDelay, type ServerSession } from "./conversations";
import { enc, type ChatCore, type StreamRec } from "./core";
import { swapDraft } from "./drafts";
import { makeId, type Conversation, type Message } from "./types";
import { errorText } from "../../service/backend/errors";
import { currentGeneration, currentRecord, isStale } from "../../service/backend/connection";

/** `record` without the key `id`. */
function without<T>(record: Record<string, T>, id: string): Record<string, T> {
  if (!(id in record)) return record;
  const { [id]: _gone, ...rest } = record;
  return rest;
}

export class ConversationOps {
  private mergedOnce = new Set<string>();
  private busyTimer: unknown = null;
  private sessionsLoaded = false;
  /** The connection generation the service state was last given under. */
  private generation = -1;

  constructor(
    private readonly core: ChatCore,
    private readonly abortStream: (rec: StreamRec, reason: string, byUser: boolean) => void,
  ) {}

  // ---- service lifecycle -------------------------------------------------

  /**
   * The service runs (true) or stopped (false). Given again after a connection change, a running
   * service is that of the new connection: its list, busy marks and context load afresh.
   */
  setServiceRunning(running: boolean): void {
    const core = this.core;
    this.connectionChanged();
    const generation = currentGeneration();
    if (running === core.running && (!running || generation === this.generation)) return;
    if (generation !== this.generation) this.sessionsLoaded = false;
    this.generation = generation;
    core.running = running;
    if (running) {
      if (!this.sessionsLoaded) {
        this.sessionsLoaded = true;
        void this.loadSessions(1);
      }
      void this.pollBusy();
      void this.loadContext();
      const id = core.snap.activeId;
      if (id) void this.refreshOpen(id);
    } else {
      this.sessionsLoaded = false;
      this.stopBusyPolling();
      this.listIdle();
    }
  }

  /**
   * The page's connection changed: what was running under the one left stops, and at a change of
   * server the list shows the new server's conversations and the open one of the server left closes.
   * The service counts as stopped until the view gives its state under the new connection.
   */
  connectionChanged(): void {
    const core = this.core;
    if (this.generation !== currentGeneration() && core.running) {
      core.running = false;
      this.sessionsLoaded = false;
      this.stopBusyPolling();
      this.listIdle();
    }
    const open = core.snap.activeId;
    const closing = !!open && !core.onOwnServer(open);
    if (closing) core.flushCache();
    const left = core.shownServer;
    if (!core.sortByServer()) return;
    const back = swapDraft(core, left);
    const composer = { ...core.snap.composer, orgMode: false, orgId: null, orgNode: null };
    core.set({
      busy: {}, context: {}, listError: null,
      ...(closing
        ? { activeId: null, messages: [], subAgents: [], subTasks: [], composer: { ...composer, endpoint: "auto", agentProfile: "default" } }
        : { composer }),
    });
    // Back on a server with a draft: the conversation it was typed in opens again with it.
    const was = back?.activeId;
    if (was && was !== core.snap.activeId && core.snap.conversations.some((c) => c.id === was)) this.open(was);
  }

  /** No list read stands (the service stopped, or the page left the connection it was asked under). */
  private listIdle(): void {
    if (this.core.snap.listLoading || this.core.snap.listError) this.core.set({ listLoading: false, listError: null });
  }

  /** Reads the server's conversation list again (the user's retry after a failed read). */
  reloadSessions(): void {
    const core = this.core;
    if (!core.running || core.snap.listLoading) return;
    this.sessionsLoaded = true;
    void this.loadSessions(1);
  }

  stopBusyPolling(): void {
    if (this.busyTimer !== null) this.core.d.clearTimeout(this.busyTimer);
    this.busyTimer = null;
  }

  /** Whether work begun under `generation` still belongs to the connection in use. */
  private current(generation: number): boolean {
    return !this.core.disposed && generation === currentGeneration();
  }

  private async loadSessions(attempt: number): Promise<void> {
    const core = this.core;
    const server = core.connectionServer();
    const generation = currentGeneration();
    if (attempt === 1) core.set({ listLoading: true, listError: null });
    let body: Record<string, unknown> | null = null;
    let failure: unknown = null;
    try {
      body = await core.getJson("/api/sessions?channel=desktop");
    } catch (e) {
      body = null;
      failure = e;
    }
    if (!this.current(generation) || !core.running) return;
    if (!body || body.ready === false) {
      if (attempt < 6)
        core.d.setTimeout(() => {
          if (this.current(generation) && core.running) void this.loadSessions(attempt + 1);
        }, sessionsRetryDelay(attempt));
      // A read the page dropped (the session ended: it reads again after the login) is no failure.
      else if (isStale(failure) || currentRecord().sessionEnded) this.listIdle();
      // The list was not read: it says so and can be read again, rather than look empty.
      else core.set({ listLoading: false, listError: failure ? errorText(failure) : "ready: false" });
      return;
    }
    core.set({ listLoading: false, listError: null });
    const epoch = body.data_epoch;
    if (epoch !== undefined && epoch !== null) {
      // Each server has its own epoch: another server's never empties this one's list.
      const prev = readText(core.d.storage, epochKey(server));
      writeText(core.d.storage, epochKey(server), String(epoch));
      if (prev !== null && prev !== String(epoch)) {
        // This server's data was reset: its conversations go, those of other servers stay.
        // A conversation sent to in this page load went to the backend that
        // answered this list (in flight or already answered): it stays, with
        // its messages on screen and in the cache.
        const keep = (id: string) => core.streams.has(id) || core.sentHere.has(id);
        const live = core.snap.conversations.filter((c) => keep(c.id));
        for (const c of core.snap.conversations) if (!keep(c.id)) removeMessages(core.d.storage, c.id);
        const open = live.some((c) => c.id === core.snap.activeId) ? core.snap.activeId : null;
        core.set({ conversations: live, activeId: open, ...(open ? {} : { messages: [] }) });
        return;
      }
    }
    // An id recorded for another server stays that server's: it is neither shown nor merged here.
    const sessions = (Array.isArray(body.sessions) ? (body.sessions as ServerSession[]) : []).filter((s) => !core.elsewhereHas(s?.id));
    if (!sessions.length) return;
    const merged = mergeSessions(core.snap.conversations, sessions, core.d.now(), core.d.texts.untitled, server);
    core.set({ conversations: merged });
    if (!core.snap.activeId && merged.length) this.open(merged[0].id);
  }

  private async pollBusy(): Promise<void> {
    const core = this.core;
    const generation = currentGeneration();
    this.stopBusyPolling();
    try {
      const body = await core.getJson("/api/chat/busy");
      if (!this.current(generation)) return;
      const list = Array.isArray(body.busy_conversations) ? (body.busy_conversations as { conversation_id: string; client_id: string }[]) : [];
      const busy: Record<string, string> = {};
      for (const b of list) if (b && b.client_id !== core.clientId && b.conversation_id) busy[b.conversation_id] = b.client_id;
      if (JSON.stringify(busy) !== JSON.stringify(core.snap.busy)) core.set({ busy });
    } catch {
      /* background */
    }
    if (core.running && this.current(generation)) this.busyTimer = core.d.setTimeout(() => void this.pollBusy(), 5000);
  }

  async loadContext(): Promise<void> {
    const generation = currentGeneration();
    try {
      const b = await this.core.getJson("/api/stats/tokens/context");
      if (this.current(generation)) this.core.setContext(b.context_tokens as number | undefined, b.context_limit as number | undefined);
    } catch {
      /* background */
    }
  }

  // ---- conversations -----------------------------------------------------

  open(id: string): void {
    const core = this.core;
    const conv = core.snap.conversations.find((c) => c.id === id);
    if (!conv) return;
    if (core.snap.activeId && core.snap.activeId !== id) core.flushCache();
    const seq = ++core.openSeq;
    const rec = core.streams.get(id);
    const sub = core.subs.get(id);
    core.set({
      activeId: id,
      messages: rec ? rec.messages : loadMessages(core.d.storage, id),
      composer: { ...core.snap.composer, ...core.composerFor(conv) },
      subAgents: sub?.agents ?? [],
      subTasks: sub?.tasks ?? [],
    });
    if (!rec) void this.refreshOpen(id, seq);
  }

  /** History of the open conversation: fetched when the cache is short, merged once per page life. */
  private async refreshOpen(id: string, seq = this.core.openSeq): Promise<void> {
    const core = this.core;
    if (!core.running || core.streams.has(id)) return;
    const conv = core.snap.conversations.find((c) => c.id === id);
    const cached = core.snap.messages;
    const short = cached.length === 0 || cached.length < (conv?.messageCount ?? 0);
    const merge = !this.mergedOnce.has(id);
    if (!short && !merge) return;
    // A conversation of another server: its history is not asked of this one.
    if (!core.onOwnServer(id)) return;
    this.mergedOnce.add(id);
    let hist: Message[];
    try {
      hist = await core.fetchHistory(id);
    } catch {
      return;
    }
    if (seq !== core.openSeq || core.snap.activeId !== id) return;
    // Messages sent while the history was on its way stay after it.
    const rec = core.streams.get(id);
    if (rec) {
      if (!short) return;
      rec.messages = lateHistory(cached, rec.messages, hist);
      core.set({ messages: rec.messages });
      return;
    }
    const current = core.snap.messages;
    let next = current;
    if (short && hist.length >= cached.length) next = lateHistory(cached, current, hist);
    else if (merge) next = mergeHistory(current, hist);
    if (next !== current) {
      core.setShown(next);
      core.save(id, next);
    }
  }

  newConversation(): void {
    const core = this.core;
    core.flushCache();
    const id = makeId(core.d.now());
    const conv: Conversation = {
      id, title: core.d.texts.newConversation, lastMessage: "", timestamp: core.d.now(), messageCount: 0, status: "idle", server: core.connectionServer(),
      ...(core.multiAgent && core.snap.composer.agentProfile !== "default" ? { agentProfileId: core.snap.composer.agentProfile } : {}),
    };
    core.set({
      conversations: [conv, ...core.snap.conversations],
      activeId: id,
      messages: [],
      subAgents: [],
      subTasks: [],
      composer: { ...core.snap.composer, endpoint: "auto" },
      attachments: [],
    });
  }

  /**
   * Deletes conversation `id` on the server in use: it stays listed, with its cached messages, until
   * the server confirms. A refusal, whatever its reason (an ended session, a refused path, a server
   * error), leaves it as it was, with a word that it was not deleted; an answer the page dropped
   * (it left the connection meanwhile) leaves it without one. Without a server to ask (the service
   * not running) it goes at once.
   */
  deleteConversation(id: string): void {
    const core = this.core;
    // A conversation of another server is not shown here, nor deleted from here.
    if (core.elsewhereHas(id) || core.snap.deleting[id]) return;
    if (!core.onOwnServer(id) || !(core.running || currentRecord().sessionEnded)) {
      this.removeConversation(id);
      return;
    }
    core.set({ deleting: { ...core.snap.deleting, [id]: true }, deleteFailed: without(core.snap.deleteFailed, id) });
    core.d.request(core.url(`/api/sessions/${enc(id)}`), { method: "DELETE" }).then(
      () => this.removeConversation(id),
      (e) => {
        // The server has no such conversation: what the delete asked for holds.
        if (/^HTTP 404\b/.test(errorText(e))) this.removeConversation(id);
        else if (isStale(e)) core.set({ deleting: without(core.snap.deleting, id) });
        else core.set({ deleting: without(core.snap.deleting, id), deleteFailed: { ...core.snap.deleteFailed, [id]: errorText(e) } });
      },
    );
  }

  /** Takes away the word that the delete of `id` was not done. */
  dismissDeleteFailed(id: string): void {
    if (id in this.core.snap.deleteFailed) this.core.set({ deleteFailed: without(this.core.snap.deleteFailed, id) });
  }

  /** Conversation `id` is gone: its entry, cache, queue, answer and busy mark; the next one opens in its place. */
  private removeConversation(id: string): void {
    const core = this.core;
    const marks = { deleting: without(core.snap.deleting, id), deleteFailed: without(core.snap.deleteFailed, id) };
    if (!core.snap.conversations.some((c) => c.id === id)) {
      core.set(marks);
      return;
    }
    removeMessages(core.d.storage, id);
    const rec = core.streams.get(id);
    if (rec) this.abortStream(rec, "deleted", true);
    core.subs.get(id)?.dispose();
    core.subs.delete(id);
    const conversations = core.snap.conversations.filter((c) => c.id !== id);
    core.set({ conversations, queues: without(core.snap.queues, id), busy: without(core.snap.busy, id), ...marks });
    if (core.snap.activeId === id) {
      // Closed first, so that opening the next one writes nothing of it back to the cache.
      core.cancelCacheWrite();
      core.set({ activeId: null, messages: [], subAgents: [], subTasks: [] });
      const next = conversations[0];
      if (next) this.open(next.id);
    }
  }

  togglePin(id: string): void {
    this.core.patchConv(id, (c) => ({ pinned: !c.pinned }));
  }

  rename(id: string, title: string): void {
    const t = title.trim();
    if (t) this.core.patchConv(id, { title: t, titleGenerated: true });
  }

  // ---- event socket ------------------------------------------------------

  handleWs(event: string, data: unknown): void {
    const core = this.core;
    const d = (data ?? {}) as Record<string, unknown>;
    const conv = typeof d.conversation_id === "string" ? d.conversation_id : null;
    // The server in use speaks of its own conversations only: one recorded for another stays as it is.
    if (!conv || core.elsewhereHas(conv)) return;
    switch (event) {
      case "chat:busy":
        if (d.client_id !== core.clientId) core.set({ busy: { ...core.snap.busy, [conv]: String(d.client_id ?? "") } });
        return;
      case "chat:idle": {
        if (!(conv in core.snap.busy)) return;
        const { [conv]: _x, ...busy } = core.snap.busy;
        core.set({ busy });
        return;
      }
      case "chat:message_update": {
        if (d.client_id === core.clientId) return;
        const preview = typeof d.last_message_preview === "string" ? d.last_message_preview : "";
        const ts = typeof d.timestamp === "number" ? d.timestamp * 1000 : core.d.now();
        if (core.snap.conversations.some((c) => c.id === conv)) {
          core.patchConv(conv, (c) => ({ lastMessage: preview || c.lastMessage, timestamp: Math.max(c.timestamp, ts), messageCount: c.messageCount + 1 }));
        } else {
          const entry: Conversation = {
            id: conv, title: preview.slice(0, 20) || core.d.texts.untitled, lastMessage: preview, timestamp: ts, messageCount: 1, status: "idle",
            server: core.connectionServer(),
          };
          core.set({ conversations: [entry, ...core.snap.conversations] });
        }
        if (core.snap.activeId === conv && !core.streams.has(conv) && core.onOwnServer(conv)) {
          const seq = core.openSeq;
          void core.fetchHistory(conv).then((hist) => {
            if (seq !== core.openSeq || core.snap.activeId !== conv || core.streams.has(conv)) return;
            const next = hist.length > core.snap.messages.length ? hist : mergeHistory(core.snap.messages, hist);
            if (next !== core.snap.messages) core.setShown(next);
          }, () => {});
        }
        return;
      }
      case "chat:conversation_deleted":
        if (!core.snap.conversations.some((c) => c.id === conv)) return;
        removeMessages(core.d.storage, conv);
        core.set({
          conversations: core.snap.conversations.filter((c) => c.id !== conv),
          deleting: without(core.snap.deleting, conv), deleteFailed: without(core.snap.deleteFailed, conv),
          ...(core.snap.activeId === conv ? { activeId: null, messages: [] } : {}),
        });
        return;
      case "chat:title_update":
        if (typeof d.title === "string" && d.title) core.patchConv(conv, { title: d.title, titleGenerated: true });
        return;
    }
  }
}

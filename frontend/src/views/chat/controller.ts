// The chat view's state and work: conversations, the message cache, sending
// and reading answers, stop/skip/insert/queue, busy marks, recovery and
// sub-agents. No React here; the view subscribes to snapshots.
import { answerDisplay, answerText, type QuestionAnswer } from "./askUser";
import {
  KEYS, loadConversations, loadMessages, readText, removeMessages, saveConversations, saveMessages, writeText, type KV,
} from "./cache";
import { parseSlash, runCommand, type CommandContext } from "./commands";
import { mergeHistory, mergeSessions, recoveryCandidate, sessionsRetryDelay, type ServerSession } from "./conversations";
import { orgModeSwitch, parseOrgCommand } from "./orgs";
import { runOrgCommand } from "./orgCommand";
import { recoverAnswer } from "./recovery";
import { readEventStream, type StreamEvent } from "./sse";
import { AnswerState, chainFromSummary, isDelegationTool, mapHistoryMessage, type StreamHooks } from "./stream";
import { SubAgentTracker, delegatedAgents } from "./subagents";
import {
  makeId, type AgentProfile, type Attachment, type Conversation, type DisplayMode, type Endpoint, type Message, type Org,
  type SubAgent, type SubTask, type ThinkingDepth, type ThinkingMode,
} from "./types";
import { wireAttachment } from "./attachments";

export const ABORTED_TEXT = "（已中止）";
export const NO_REPLY_TEXT = "⚠️ 未收到有效回复，请重试。";
export const IDLE_MS = 300_000;

export interface ChatDeps {
  base(): string;
  /** The request wrapper: 10 s default time-out, throws "HTTP {status}: {detail}" on non-OK answers. */
  request(url: string, init?: RequestInit): Promise<Response>;
  /** A plain request (the answer stream). */
  stream(url: string, init: RequestInit): Promise<Response>;
  storage: KV;
  session: KV;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  /** Runs `fn` before the next screen update. */
  frame(fn: () => void): void;
  hidden(): boolean;
  uuid(): string;
  log(level: "info" | "warn" | "error", message: string, extra?: Record<string, unknown>): void;
  texts: { busyOnOtherDevice: string; backendOnlineUpstreamHint: string; backendServiceHint: string };
  uiPreference?(theme?: string, language?: string): void;
  reloadProfiles?(): void;
  /** Subscribes to the event socket (a no-op where there is none). */
  onWs?(handler: (event: string, data: unknown) => void): () => void;
}

export interface Composer {
  endpoint: string;
  planMode: boolean;
  thinkingMode: ThinkingMode;
  thinkingDepth: ThinkingDepth;
  agentProfile: string;
  orgMode: boolean;
  orgId: string | null;
  orgNode: string | null;
}

export interface ChatSnapshot {
  conversations: Conversation[];
  activeId: string | null;
  messages: Message[];
  streaming: Record<string, true>;
  busy: Record<string, string>;
  queues: Record<string, string[]>;
  subAgents: SubAgent[];
  subTasks: SubTask[];
  context: { used?: number; limit?: number };
  orgRunning: boolean;
  composer: Composer;
  showChain: boolean;
  displayMode: DisplayMode;
  sidebarPinned: boolean;
  input: string;
  inputVersion: number;
}

interface StreamRec {
  convId: string;
  abort: AbortController;
  reader: ReadableStreamDefaultReader<Uint8Array> | null;
  userStopped: boolean;
  messages: Message[];
  asst: Message;
  acc: AnswerState;
  sentText: string;
  sentAt: number;
  dirty: boolean;
  idle: unknown;
  stopTimer: unknown;
}

const json = (r: Response) => r.json() as Promise<Record<string, unknown>>;
const enc = encodeURIComponent;

export class ChatController {
  private snap: ChatSnapshot;
  private listeners = new Set<() => void>();
  private streams = new Map<string, StreamRec>();
  private subs = new Map<string, SubAgentTracker>();
  private mergedOnce = new Set<string>();
  private openSeq = 0;
  private cacheTimer: unknown = null;
  private busyTimer: unknown = null;
  private frameQueued = false;
  private running = false;
  private sessionsLoaded = false;
  private disposed = false;
  private endpoints: Endpoint[] = [];
  private profiles: AgentProfile[] = [];
  private orgs: Org[] = [];
  multiAgent = false;
  /** Called when a new agent profile was created by an answer. */
  reloadProfiles?: () => void;
  readonly clientId: string;

  constructor(private readonly d: ChatDeps) {
    const kv = d.storage;
    let cid = readText(d.session, KEYS.clientId);
    if (!cid) {
      cid = d.uuid();
      writeText(d.session, KEYS.clientId, cid);
    }
    this.clientId = cid;
    const conversations = loadConversations(kv);
    const stored = readText(kv, KEYS.active);
    const activeId = stored && conversations.some((c) => c.id === stored) ? stored : null;
    const pick = <T extends string>(key: string, allowed: readonly T[], dflt: T): T => {
      const v = readText(kv, key) as T | null;
      return v && allowed.includes(v) ? v : dflt;
    };
    this.snap = {
      conversations,
      activeId,
      messages: activeId ? loadMessages(kv, activeId) : [],
      streaming: {},
      busy: {},
      queues: {},
      subAgents: [],
      subTasks: [],
      context: {},
      orgRunning: false,
      composer: {
        endpoint: "auto", planMode: false,
        thinkingMode: pick(KEYS.thinkingMode, ["auto", "on", "off"] as const, "auto"),
        thinkingDepth: pick(KEYS.thinkingDepth, ["low", "medium", "high"] as const, "medium"),
        agentProfile: "default", orgMode: false, orgId: null, orgNode: null,
      },
      showChain: readText(kv, KEYS.showChain) !== "false",
      displayMode: pick(KEYS.displayMode, ["flat", "bubble"] as const, "flat"),
      sidebarPinned: readText(kv, KEYS.sidebarPinned) !== "false",
      input: "",
      inputVersion: 0,
    };
    const active = conversations.find((c) => c.id === activeId);
    if (active) this.snap.composer = { ...this.snap.composer, ...this.composerFor(active) };
  }

  // ---- store -------------------------------------------------------------

  get = (): ChatSnapshot => this.snap;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private set(patch: Partial<ChatSnapshot>): void {
    if (this.disposed) return;
    this.snap = { ...this.snap, ...patch };
    if (patch.conversations) saveConversations(this.d.storage, this.snap.conversations);
    if ("activeId" in patch) writeText(this.d.storage, KEYS.active, this.snap.activeId);
    this.listeners.forEach((l) => l());
  }

  private url(path: string): string {
    return `${this.d.base().replace(/\/+$/, "")}${path}`;
  }

  private async getJson(path: string, init?: RequestInit): Promise<Record<string, unknown>> {
    return json(await this.d.request(this.url(path), init));
  }

  private post(path: string, body: unknown, init: RequestInit = {}): Promise<Response> {
    return this.d.request(this.url(path), {
      ...init, method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
  }

  private patchConv(id: string, patch: Partial<Conversation> | ((c: Conversation) => Partial<Conversation>)): void {
    this.set({
      conversations: this.snap.conversations.map((c) => (c.id === id ? { ...c, ...(typeof patch === "function" ? patch(c) : patch) } : c)),
    });
  }

  /** Shown messages of the open conversation; cached 300 ms later unless it streams. */
  private setShown(messages: Message[]): void {
    this.set({ messages });
    const id = this.snap.activeId;
    if (id && !this.streams.has(id)) this.cacheLater();
  }

  private cacheLater(): void {
    if (this.cacheTimer !== null) this.d.clearTimeout(this.cacheTimer);
    this.cacheTimer = this.d.setTimeout(() => this.flushCache(), 300);
  }

  /** Writes pending cache changes now (page hidden or unloading). */
  flushCache(): void {
    if (this.cacheTimer !== null) this.d.clearTimeout(this.cacheTimer);
    this.cacheTimer = null;
    const id = this.snap.activeId;
    if (id && !this.streams.has(id)) this.save(id, this.snap.messages);
  }

  private save(id: string, messages: Message[]): void {
    if (!saveMessages(this.d.storage, id, messages, this.snap.conversations))
      this.d.log("warn", "Chat cache write failed", { conversation: id });
  }

  // ---- settings and composer --------------------------------------------

  setEndpoints(list: Endpoint[]): void {
    this.endpoints = list;
    const ep = this.snap.composer.endpoint;
    if (ep !== "auto" && list.length && !list.some((e) => e.name === ep)) this.setComposer({ endpoint: "auto" });
  }

  setProfiles(list: AgentProfile[]): void {
    this.profiles = list;
  }

  setOrgs(list: Org[]): void {
    this.orgs = list;
  }

  private composerFor(c: Conversation): Partial<Composer> {
    const endpoint = c.endpointId && (!this.endpoints || this.endpoints.some((e) => e.name === c.endpointId)) ? c.endpointId : "auto";
    return { endpoint, agentProfile: c.agentProfileId ?? "default" };
  }

  setComposer(patch: Partial<Composer>): void {
    const composer = { ...this.snap.composer, ...patch };
    if (patch.thinkingMode) writeText(this.d.storage, KEYS.thinkingMode, patch.thinkingMode);
    if (patch.thinkingDepth) writeText(this.d.storage, KEYS.thinkingDepth, patch.thinkingDepth);
    this.set({ composer });
    const id = this.snap.activeId;
    if (id && ("endpoint" in patch || "agentProfile" in patch)) {
      this.patchConv(id, {
        endpointId: composer.endpoint === "auto" ? undefined : composer.endpoint,
        ...(this.multiAgent ? { agentProfileId: composer.agentProfile === "default" ? undefined : composer.agentProfile } : {}),
      });
    }
  }

  setShowChain(on: boolean): void {
    writeText(this.d.storage, KEYS.showChain, on ? "true" : "false");
    this.set({ showChain: on });
  }

  setDisplayMode(mode: DisplayMode): void {
    writeText(this.d.storage, KEYS.displayMode, mode);
    this.set({ displayMode: mode });
  }

  setSidebarPinned(on: boolean): void {
    writeText(this.d.storage, KEYS.sidebarPinned, on ? "true" : "false");
    this.set({ sidebarPinned: on });
  }

  /** Puts text into the composer's input (commands, edited queue entries). */
  setInput(text: string): void {
    this.set({ input: text, inputVersion: this.snap.inputVersion + 1 });
  }

  // ---- service lifecycle -------------------------------------------------

  /** The service runs (true) or stopped (false). */
  setServiceRunning(running: boolean): void {
    if (running === this.running) return;
    this.running = running;
    if (running) {
      if (!this.sessionsLoaded) {
        this.sessionsLoaded = true;
        void this.loadSessions(1);
      }
      void this.pollBusy();
      void this.loadContext();
      const id = this.snap.activeId;
      if (id) void this.refreshOpen(id);
    } else {
      this.sessionsLoaded = false;
      if (this.busyTimer !== null) this.d.clearTimeout(this.busyTimer);
      this.busyTimer = null;
    }
  }

  private async loadSessions(attempt: number): Promise<void> {
    let body: Record<string, unknown> | null = null;
    try {
      body = await this.getJson("/api/sessions?channel=desktop");
    } catch {
      body = null;
    }
    if (this.disposed || !this.running) return;
    if (!body || body.ready === false) {
      if (attempt < 6) this.d.setTimeout(() => void this.loadSessions(attempt + 1), sessionsRetryDelay(attempt));
      return;
    }
    const epoch = body.data_epoch;
    if (epoch !== undefined && epoch !== null) {
      const prev = readText(this.d.storage, KEYS.epoch);
      writeText(this.d.storage, KEYS.epoch, String(epoch));
      if (prev !== null && prev !== String(epoch)) {
        for (const c of this.snap.conversations) removeMessages(this.d.storage, c.id);
        this.set({ conversations: [], activeId: null, messages: [] });
        return;
      }
    }
    const sessions = Array.isArray(body.sessions) ? (body.sessions as ServerSession[]) : [];
    if (!sessions.length) return;
    const merged = mergeSessions(this.snap.conversations, sessions, this.d.now());
    this.set({ conversations: merged });
    if (!this.snap.activeId && merged.length) this.open(merged[0].id);
  }

  private async pollBusy(): Promise<void> {
    if (this.busyTimer !== null) this.d.clearTimeout(this.busyTimer);
    this.busyTimer = null;
    try {
      const body = await this.getJson("/api/chat/busy");
      const list = Array.isArray(body.busy_conversations) ? (body.busy_conversations as { conversation_id: string; client_id: string }[]) : [];
      const busy: Record<string, string> = {};
      for (const b of list) if (b && b.client_id !== this.clientId && b.conversation_id) busy[b.conversation_id] = b.client_id;
      if (JSON.stringify(busy) !== JSON.stringify(this.snap.busy)) this.set({ busy });
    } catch {
      /* background */
    }
    if (this.running && !this.disposed) this.busyTimer = this.d.setTimeout(() => void this.pollBusy(), 5000);
  }

  async loadContext(): Promise<void> {
    try {
      const b = await this.getJson("/api/stats/tokens/context");
      this.setContext(b.context_tokens as number | undefined, b.context_limit as number | undefined);
    } catch {
      /* background */
    }
  }

  private setContext(used?: number, limit?: number): void {
    const context = { ...this.snap.context };
    if (typeof used === "number") context.used = used;
    if (typeof limit === "number") context.limit = limit;
    this.set({ context });
  }

  // ---- conversations -----------------------------------------------------

  open(id: string): void {
    const conv = this.snap.conversations.find((c) => c.id === id);
    if (!conv) return;
    if (this.snap.activeId && this.snap.activeId !== id) this.flushCache();
    const seq = ++this.openSeq;
    const rec = this.streams.get(id);
    const sub = this.subs.get(id);
    this.set({
      activeId: id,
      messages: rec ? rec.messages : loadMessages(this.d.storage, id),
      composer: { ...this.snap.composer, ...this.composerFor(conv) },
      subAgents: sub?.agents ?? [],
      subTasks: sub?.tasks ?? [],
    });
    if (!rec) void this.refreshOpen(id, seq);
  }

  /** History of the open conversation: fetched when the cache is short, merged once per page life. */
  private async refreshOpen(id: string, seq = this.openSeq): Promise<void> {
    if (!this.running || this.streams.has(id)) return;
    const conv = this.snap.conversations.find((c) => c.id === id);
    const cached = this.snap.messages;
    const short = cached.length === 0 || cached.length < (conv?.messageCount ?? 0);
    const merge = !this.mergedOnce.has(id);
    if (!short && !merge) return;
    this.mergedOnce.add(id);
    let hist: Message[];
    try {
      hist = await this.fetchHistory(id);
    } catch {
      return;
    }
    if (seq !== this.openSeq || this.snap.activeId !== id || this.streams.has(id)) return;
    let next = this.snap.messages;
    if (short && hist.length >= next.length) next = hist;
    else if (merge) next = mergeHistory(next, hist);
    if (next !== this.snap.messages) {
      this.setShown(next);
      this.save(id, next);
    }
  }

  private async fetchHistory(id: string): Promise<Message[]> {
    const body = await this.getJson(`/api/sessions/${enc(id)}/history`);
    const now = this.d.now();
    return (Array.isArray(body.messages) ? body.messages : []).map((m, i) => mapHistoryMessage(m, i, now));
  }

  newConversation(): void {
    this.flushCache();
    const id = makeId(this.d.now());
    const conv: Conversation = {
      id, title: "新对话", lastMessage: "", timestamp: this.d.now(), messageCount: 0, status: "idle",
      ...(this.multiAgent && this.snap.composer.agentProfile !== "default" ? { agentProfileId: this.snap.composer.agentProfile } : {}),
    };
    this.set({
      conversations: [conv, ...this.snap.conversations],
      activeId: id,
      messages: [],
      subAgents: [],
      subTasks: [],
      composer: { ...this.snap.composer, endpoint: "auto" },
    });
  }

  deleteConversation(id: string): void {
    removeMessages(this.d.storage, id);
    const rec = this.streams.get(id);
    if (rec) this.abortStream(rec, "deleted", true);
    this.subs.get(id)?.dispose();
    this.subs.delete(id);
    const { [id]: _q, ...queues } = this.snap.queues;
    const { [id]: _b, ...busy } = this.snap.busy;
    const conversations = this.snap.conversations.filter((c) => c.id !== id);
    this.set({ conversations, queues, busy });
    if (this.running) this.d.request(this.url(`/api/sessions/${enc(id)}`), { method: "DELETE" }).catch(() => {});
    if (this.snap.activeId === id) {
      if (this.cacheTimer !== null) this.d.clearTimeout(this.cacheTimer);
      this.cacheTimer = null;
      const next = conversations[0];
      if (next) this.open(next.id);
      else this.set({ activeId: null, messages: [], subAgents: [], subTasks: [] });
    }
  }

  togglePin(id: string): void {
    this.patchConv(id, (c) => ({ pinned: !c.pinned }));
  }

  rename(id: string, title: string): void {
    const t = title.trim();
    if (t) this.patchConv(id, { title: t, titleGenerated: true });
  }

  /** Updates one shown message (answered questions, collapsed groups). */
  updateMessage(msgId: string, fn: (m: Message) => Message): void {
    const id = this.snap.activeId;
    if (!id) return;
    const rec = this.streams.get(id);
    if (rec) {
      rec.messages = rec.messages.map((m) => (m.id === msgId ? fn(m) : m));
      this.set({ messages: rec.messages });
      return;
    }
    this.setShown(this.snap.messages.map((m) => (m.id === msgId ? fn(m) : m)));
  }

  private system(text: string): void {
    const msg: Message = { id: makeId(this.d.now()), role: "system", content: text, timestamp: this.d.now() };
    const id = this.snap.activeId;
    const rec = id ? this.streams.get(id) : undefined;
    if (rec) {
      rec.messages = [...rec.messages, msg];
      this.set({ messages: rec.messages });
    } else this.setShown([...this.snap.messages, msg]);
  }

  /** Adds a system note to the open conversation (microphone refused, …). */
  note(text: string): void {
    this.system(text);
  }

  // ---- event socket ------------------------------------------------------

  handleWs(event: string, data: unknown): void {
    const d = (data ?? {}) as Record<string, unknown>;
    const conv = typeof d.conversation_id === "string" ? d.conversation_id : null;
    if (!conv) return;
    switch (event) {
      case "chat:busy":
        if (d.client_id !== this.clientId) this.set({ busy: { ...this.snap.busy, [conv]: String(d.client_id ?? "") } });
        return;
      case "chat:idle": {
        if (!(conv in this.snap.busy)) return;
        const { [conv]: _x, ...busy } = this.snap.busy;
        this.set({ busy });
        return;
      }
      case "chat:message_update": {
        if (d.client_id === this.clientId) return;
        const preview = typeof d.last_message_preview === "string" ? d.last_message_preview : "";
        const ts = typeof d.timestamp === "number" ? d.timestamp * 1000 : this.d.now();
        if (this.snap.conversations.some((c) => c.id === conv)) {
          this.patchConv(conv, (c) => ({ lastMessage: preview || c.lastMessage, timestamp: Math.max(c.timestamp, ts), messageCount: c.messageCount + 1 }));
        } else {
          const entry: Conversation = { id: conv, title: preview.slice(0, 20) || "对话", lastMessage: preview, timestamp: ts, messageCount: 1, status: "idle" };
          this.set({ conversations: [entry, ...this.snap.conversations] });
        }
        if (this.snap.activeId === conv && !this.streams.has(conv)) {
          const seq = this.openSeq;
          void this.fetchHistory(conv).then((hist) => {
            if (seq !== this.openSeq || this.snap.activeId !== conv || this.streams.has(conv)) return;
            const next = hist.length > this.snap.messages.length ? hist : mergeHistory(this.snap.messages, hist);
            if (next !== this.snap.messages) this.setShown(next);
          }, () => {});
        }
        return;
      }
      case "chat:conversation_deleted":
        if (!this.snap.conversations.some((c) => c.id === conv)) return;
        removeMessages(this.d.storage, conv);
        if (this.snap.activeId === conv) {
          const rest = this.snap.conversations.filter((c) => c.id !== conv);
          this.set({ conversations: rest, activeId: null, messages: [] });
        } else this.set({ conversations: this.snap.conversations.filter((c) => c.id !== conv) });
        return;
      case "chat:title_update":
        if (typeof d.title === "string" && d.title) this.patchConv(conv, { title: d.title, titleGenerated: true });
        return;
    }
  }

  // ---- sending -----------------------------------------------------------

  /** Enter in the composer: commands, organisation commands, queue or send. */
  submit(text: string, attachments: Attachment[] = [], insertNow = false): boolean {
    const trimmed = text.trim();
    const id = this.snap.activeId;
    const streaming = !!(id && this.streams.has(id));
    if (streaming && id) {
      if (!trimmed) {
        const first = this.snap.queues[id]?.[0];
        if (first === undefined) return false;
        this.removeQueued(id, 0);
        this.insert(id, first);
        return true;
      }
      if (insertNow) this.insert(id, trimmed);
      else this.set({ queues: { ...this.snap.queues, [id]: [...(this.snap.queues[id] ?? []), trimmed] } });
      return true;
    }
    if (!trimmed && !attachments.length) return false;
    if (this.snap.orgRunning) return false;
    const slash = parseSlash(trimmed);
    if (slash) {
      runCommand(slash.id, slash.arg, this.commandContext());
      return true;
    }
    if (this.multiAgent) {
      const org = parseOrgCommand(trimmed, this.orgs);
      const c = this.snap.composer;
      if (org) {
        void this.orgCommand(org.org, org.node, org.content);
        return true;
      }
      const cur = c.orgMode && c.orgId ? this.orgs.find((o) => o.id === c.orgId) : undefined;
      if (cur) {
        void this.orgCommand(cur, c.orgNode, trimmed);
        return true;
      }
    }
    return this.send(trimmed, { attachments });
  }

  /** Called as the input changes: "@org:<name> " switches organisation mode on. */
  inputChanged(text: string): void {
    this.snap = { ...this.snap, input: text };
    if (!this.multiAgent) return;
    const org = orgModeSwitch(text, this.orgs);
    if (org && !(this.snap.composer.orgMode && this.snap.composer.orgId === org.id))
      this.setComposer({ orgMode: true, orgId: org.id, orgNode: null });
  }

  private commandContext(): CommandContext {
    const c = this.snap.composer;
    return {
      endpoints: this.endpoints,
      setEndpoint: (name) => this.setComposer({ endpoint: name }),
      planMode: c.planMode,
      setPlanMode: (on) => this.setComposer({ planMode: on }),
      clear: () => this.setShown([]),
      setInput: (t) => this.setInput(t),
      orgs: this.orgs,
      orgMode: c.orgMode,
      orgId: c.orgId,
      setOrg: (oid) => this.setComposer(oid ? { orgMode: true, orgId: oid, orgNode: null } : { orgMode: false, orgId: null, orgNode: null }),
      thinkingMode: c.thinkingMode,
      setThinkingMode: (m) => this.setComposer({ thinkingMode: m }),
      thinkingDepth: c.thinkingDepth,
      setThinkingDepth: (dd) => this.setComposer({ thinkingDepth: dd }),
      system: (t) => this.system(t),
    };
  }

  /** Whether a message can go to the open conversation now. */
  canSend(): boolean {
    const id = this.snap.activeId;
    return !this.snap.orgRunning && !(id && (this.streams.has(id) || this.snap.busy[id]));
  }

  /** A normal answer: user message, empty assistant message, POST /api/chat and the stream. */
  send(text: string, opts: { display?: string; attachments?: Attachment[]; convId?: string } = {}): boolean {
    const attachments = opts.attachments ?? [];
    if (!text && !attachments.length) return false;
    if (this.snap.orgRunning) return false;
    let id = opts.convId ?? this.snap.activeId;
    if (id && (this.streams.has(id) || this.snap.busy[id])) return false;
    const now = this.d.now();
    const c = this.snap.composer;
    if (!id) {
      id = makeId(now);
      const conv: Conversation = {
        id, title: text.slice(0, 30) || "新对话", lastMessage: text, timestamp: now, messageCount: 1, status: "running",
        ...(this.multiAgent && c.agentProfile !== "default" ? { agentProfileId: c.agentProfile } : {}),
        ...(c.endpoint !== "auto" ? { endpointId: c.endpoint } : {}),
      };
      this.set({ conversations: [conv, ...this.snap.conversations], activeId: id, messages: [] });
    } else {
      this.patchConv(id, { status: "running" });
    }
    const convId = id;
    const user: Message = { id: makeId(now), role: "user", content: opts.display ?? text, timestamp: now, ...(attachments.length ? { attachments } : {}) };
    const asst: Message = { id: makeId(now + 1), role: "assistant", content: "", timestamp: now, streaming: true };
    const base = this.snap.activeId === convId ? this.snap.messages : loadMessages(this.d.storage, convId);
    const rec: StreamRec = {
      convId, abort: new AbortController(), reader: null, userStopped: false, messages: [...base, user, asst], asst,
      acc: new AnswerState(this.d.now), sentText: text, sentAt: now, dirty: false, idle: null, stopTimer: null,
    };
    this.streams.set(convId, rec);
    if (this.cacheTimer !== null && this.snap.activeId === convId) {
      this.d.clearTimeout(this.cacheTimer);
      this.cacheTimer = null;
    }
    this.set({ streaming: { ...this.snap.streaming, [convId]: true }, ...(this.snap.activeId === convId ? { messages: rec.messages } : {}) });
    const body: Record<string, unknown> = {
      message: text,
      conversation_id: convId,
      plan_mode: c.planMode,
      endpoint: c.endpoint === "auto" ? null : c.endpoint,
      thinking_mode: c.thinkingMode === "auto" ? null : c.thinkingMode,
      thinking_depth: c.thinkingMode === "off" ? null : c.thinkingDepth,
      client_id: this.clientId,
    };
    if (this.multiAgent) body.agent_profile_id = c.agentProfile;
    if (attachments.length) body.attachments = attachments.map(wireAttachment);
    void this.run(rec, body);
    return true;
  }

  private hooks(rec: StreamRec): StreamHooks {
    return {
      userInsert: (content) => this.placeInsert(rec, content, true),
      completeEarlierPlans: () => {
        rec.messages = rec.messages.map((m) =>
          m.id !== rec.asst.id && m.plan && m.plan.status === "in_progress" ? { ...m, plan: { ...m.plan, status: "completed" } } : m);
      },
      uiPreference: (theme, lang) => this.d.uiPreference?.(theme, lang),
      agentSwitch: (name, reason) => {
        const note: Message = { id: makeId(this.d.now()), role: "system", content: `Agent 切换到：${name}${reason ? ` — ${reason}` : ""}`, timestamp: this.d.now() };
        const i = rec.messages.findIndex((m) => m.id === rec.asst.id);
        rec.messages = [...rec.messages.slice(0, i), note, ...rec.messages.slice(i)];
        rec.dirty = true;
        this.scheduleFrame();
      },
      handoff: (agent, reason) => agent && this.tracker(rec.convId).start([agent], reason),
      toolStart: (tool, args) => {
        const reason = String(args.reason ?? args.task ?? args.description ?? "");
        this.tracker(rec.convId).start(delegatedAgents(tool, args, this.d.now()), reason);
      },
      toolEnd: (tool, isError) => {
        this.tracker(rec.convId).end(isError);
        if (tool === "create_agent" && !isError) (this.reloadProfiles ?? this.d.reloadProfiles)?.();
      },
      usage: (used, limit) => this.setContext(used, limit),
    };
  }

  private tracker(convId: string): SubAgentTracker {
    let t = this.subs.get(convId);
    if (!t) {
      t = new SubAgentTracker({
        fetchTasks: async () => {
          const r = await this.d.request(this.url(`/api/agents/sub-tasks?conversation_id=${enc(convId)}`));
          const v = (await r.json()) as unknown;
          return (Array.isArray(v) ? v : []) as SubTask[];
        },
        setTimeout: this.d.setTimeout,
        clearTimeout: this.d.clearTimeout,
        now: this.d.now,
        changed: () => {
          if (this.snap.activeId === convId) this.set({ subAgents: t!.agents, subTasks: t!.tasks });
        },
      });
      this.subs.set(convId, t);
    }
    return t;
  }

  /** An inserted user message goes before the streaming assistant message. */
  private placeInsert(rec: StreamRec, content: string, fromBackend: boolean): void {
    const i = rec.messages.findIndex((m) => m.id === rec.asst.id);
    if (i < 0) return;
    if (fromBackend) {
      const now = this.d.now();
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
    const msg: Message = { id: makeId(this.d.now()), role: "user", content, timestamp: this.d.now() };
    rec.messages = [...rec.messages.slice(0, i), msg, ...rec.messages.slice(i)];
    if (!fromBackend && rec.convId === this.snap.activeId) {
      this.set({ messages: rec.messages });
      return;
    }
    rec.dirty = true;
    this.scheduleFrame();
  }

  private restartIdle(rec: StreamRec): void {
    if (rec.idle !== null) this.d.clearTimeout(rec.idle);
    rec.idle = this.d.setTimeout(() => {
      rec.idle = null;
      if (this.d.hidden()) this.restartIdle(rec);
      else this.abortStream(rec, "idle_timeout", false);
    }, IDLE_MS);
  }

  private abortStream(rec: StreamRec, reason: string, byUser: boolean): void {
    if (rec.abort.signal.aborted) return;
    rec.userStopped = byUser;
    rec.abort.abort(new DOMException(reason, "AbortError"));
    rec.reader?.cancel().catch(() => {});
  }

  private async run(rec: StreamRec, body: Record<string, unknown>): Promise<void> {
    this.restartIdle(rec);
    let outcome: "done" | "ended" | "aborted" | "error" | "http" = "ended";
    let error = "";
    try {
      const resp = await this.d.stream(this.url("/api/chat"), {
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
          for (const ev of events) {
            if (rec.acc.apply(ev, hooks)) changed = true;
            if (ev.type === "done") break;
          }
          if (changed) {
            rec.dirty = true;
            this.scheduleFrame();
          }
        });
        outcome = rec.abort.signal.aborted ? "aborted" : rec.acc.gotDone ? "done" : "ended";
      }
    } catch (e) {
      if (rec.abort.signal.aborted) outcome = "aborted";
      else {
        outcome = "error";
        error = e instanceof Error ? e.message : String(e);
      }
    }
    await this.finish(rec, outcome, error);
  }

  private async httpFailure(rec: StreamRec, resp: Response): Promise<void> {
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
        this.set({ busy: { ...this.snap.busy, [rec.convId]: String(j.busy_client_id ?? "") } });
        rec.acc.content = this.d.texts.busyOnOtherDevice;
        this.patchConv(rec.convId, { status: "idle" });
        return;
      }
    }
    rec.acc.content = `错误：${resp.status} ${text || "请求失败"}`;
    this.patchConv(rec.convId, { status: "error" });
  }

  private scheduleFrame(): void {
    if (this.frameQueued) return;
    this.frameQueued = true;
    this.d.frame(() => {
      this.frameQueued = false;
      this.paint();
    });
  }

  /** One screen update for every stream that changed since the last one. */
  private paint(): void {
    let shown: Message[] | null = null;
    for (const rec of this.streams.values()) {
      if (!rec.dirty) continue;
      rec.dirty = false;
      this.rebuild(rec, true);
      if (rec.convId === this.snap.activeId) shown = rec.messages;
    }
    if (shown) this.set({ messages: shown });
  }

  private rebuild(rec: StreamRec, streaming: boolean): void {
    const next = rec.acc.build(rec.asst, streaming);
    rec.messages = rec.messages.map((m) => (m.id === rec.asst.id ? next : m));
  }

  private async finish(rec: StreamRec, outcome: "done" | "ended" | "aborted" | "error" | "http", error: string): Promise<void> {
    if (rec.idle !== null) this.d.clearTimeout(rec.idle);
    if (rec.stopTimer !== null) this.d.clearTimeout(rec.stopTimer);
    const acc = rec.acc;
    let recoverAfter = 0;
    if (outcome === "aborted") {
      if (rec.userStopped) {
        if (!acc.content.trim()) acc.content = ABORTED_TEXT;
      } else recoverAfter = 4000;
    } else if (outcome === "ended") {
      if (!acc.content.trim()) acc.content = acc.askUser ? "" : NO_REPLY_TEXT;
      recoverAfter = 3000;
    } else if (outcome === "error") {
      let online = false;
      try {
        const r = await this.d.stream(this.url("/api/health"), { signal: AbortSignal.timeout(5000) });
        online = r.ok;
      } catch {
        online = false;
      }
      const hint = online ? this.d.texts.backendOnlineUpstreamHint : this.d.texts.backendServiceHint;
      if (!acc.content.trim()) acc.content = `连接失败：${error}\n\n${hint}`;
      recoverAfter = 3000;
    } else if (outcome === "done" && !acc.hasVisibleResult()) {
      try {
        const found = recoveryCandidate(await this.fetchHistory(rec.convId), rec.sentAt);
        if (found?.content) acc.content = found.content;
      } catch {
        /* keep it empty */
      }
    }
    rec.dirty = false;
    this.rebuild(rec, false);
    this.streams.delete(rec.convId);
    if (this.disposed) return;
    const deleted = !this.snap.conversations.some((c) => c.id === rec.convId);
    const { [rec.convId]: _s, ...streaming } = this.snap.streaming;
    this.set({ streaming });
    if (deleted) return;
    this.save(rec.convId, rec.messages);
    if (this.snap.activeId === rec.convId) this.set({ messages: rec.messages });
    this.patchConv(rec.convId, (c) => ({
      lastMessage: rec.sentText.slice(0, 60), timestamp: this.d.now(), messageCount: c.messageCount + 2,
      status: outcome === "http" ? c.status : "completed",
    }));
    const conv = this.snap.conversations.find((c) => c.id === rec.convId);
    if (conv && !conv.titleGenerated && conv.messageCount <= 2) void this.generateTitle(rec.convId, rec.sentText);
    this.subs.get(rec.convId)?.streamEnded();
    this.d.setTimeout(() => this.collapseChain(rec.convId, rec.asst.id), 1500);
    if (recoverAfter) void this.recover(rec, recoverAfter);
    const queued = this.snap.queues[rec.convId];
    if (queued?.length) {
      this.d.setTimeout(() => {
        const q = this.snap.queues[rec.convId];
        if (!q?.length || this.streams.has(rec.convId)) return;
        const [first] = q;
        this.removeQueued(rec.convId, 0);
        this.send(first, { convId: rec.convId });
      }, 100);
    }
  }

  private collapseChain(convId: string, msgId: string): void {
    if (this.streams.has(convId)) return;
    const fold = (m: Message) => (m.id === msgId && m.thinkingChain ? { ...m, thinkingChain: m.thinkingChain.map((g) => ({ ...g, collapsed: true })) } : m);
    if (this.snap.activeId === convId) {
      if (this.snap.messages.some((m) => m.id === msgId && m.thinkingChain)) this.setShown(this.snap.messages.map(fold));
    } else {
      const msgs = loadMessages(this.d.storage, convId);
      if (msgs.some((m) => m.id === msgId && m.thinkingChain)) this.save(convId, msgs.map(fold));
    }
  }

  private async generateTitle(convId: string, message: string): Promise<void> {
    try {
      const r = await this.post("/api/sessions/generate-title", { message, conversation_id: convId }, { signal: AbortSignal.timeout(15000) });
      const j = (await r.json()) as { title?: unknown };
      if (typeof j.title === "string" && j.title.trim()) this.patchConv(convId, { title: j.title.trim(), titleGenerated: true });
    } catch {
      /* background */
    }
  }

  private recover(rec: StreamRec, after: number): Promise<number> {
    const msgId = rec.asst.id;
    const convId = rec.convId;
    const current = (): Message | undefined =>
      (this.snap.activeId === convId ? this.snap.messages : loadMessages(this.d.storage, convId)).find((m) => m.id === msgId);
    return recoverAnswer(
      {
        fetchHistory: () => this.fetchHistory(convId),
        currentLength: () => current()?.content.length ?? 0,
        apply: (found) => {
          const fill = (m: Message): Message =>
            m.id === msgId ? { ...m, content: found.content, ...(!m.thinkingChain && found.thinkingChain ? { thinkingChain: found.thinkingChain } : {}) } : m;
          if (this.snap.activeId === convId && !this.streams.has(convId)) this.setShown(this.snap.messages.map(fill));
          else this.save(convId, loadMessages(this.d.storage, convId).map(fill));
        },
        sleep: (ms) => new Promise((res) => this.d.setTimeout(res, ms)),
        cancelled: () => this.disposed || this.streams.has(convId) || !this.snap.conversations.some((c) => c.id === convId),
        log: (m) => this.d.log("warn", m, { conversation: convId }),
      },
      after,
      rec.sentAt,
    );
  }

  // ---- stop, skip, insert, queue ----------------------------------------

  async stop(convId = this.snap.activeId): Promise<void> {
    const rec = convId ? this.streams.get(convId) : undefined;
    if (!rec) return;
    try {
      await this.post("/api/chat/cancel", { conversation_id: rec.convId, reason: "用户从界面取消任务" });
      rec.stopTimer = this.d.setTimeout(() => {
        if (this.streams.get(rec.convId) === rec) this.abortStream(rec, "user_stop", true);
      }, 2000);
    } catch {
      this.abortStream(rec, "user_stop", true);
    }
  }

  skip(convId = this.snap.activeId): void {
    if (!convId) return;
    this.post("/api/chat/skip", { conversation_id: convId, reason: "用户从界面跳过步骤" }).catch(() => {});
  }

  insert(convId: string, text: string): void {
    const rec = this.streams.get(convId);
    if (!rec || !text) return;
    this.placeInsert(rec, text, false);
    this.post("/api/chat/insert", { conversation_id: convId, message: text }).catch(() => {});
  }

  removeQueued(convId: string, index: number): void {
    const q = (this.snap.queues[convId] ?? []).filter((_, i) => i !== index);
    this.set({ queues: { ...this.snap.queues, [convId]: q } });
  }

  sendQueuedNow(convId: string, index: number): void {
    const text = this.snap.queues[convId]?.[index];
    if (text === undefined) return;
    this.removeQueued(convId, index);
    if (this.streams.has(convId)) this.insert(convId, text);
    else this.send(text, { convId });
  }

  editQueued(convId: string, index: number): void {
    const text = this.snap.queues[convId]?.[index];
    if (text === undefined) return;
    this.removeQueued(convId, index);
    this.setInput(text);
  }

  moveQueued(convId: string, index: number, delta: -1 | 1): void {
    const q = (this.snap.queues[convId] ?? []).slice();
    const j = index + delta;
    if (j < 0 || j >= q.length) return;
    [q[index], q[j]] = [q[j], q[index]];
    this.set({ queues: { ...this.snap.queues, [convId]: q } });
  }

  // ---- questions -----------------------------------------------------------

  answerQuestion(msgId: string, answers: Record<string, QuestionAnswer>): void {
    const msg = this.snap.messages.find((m) => m.id === msgId);
    if (!msg?.askUser || msg.askUser.answered || !this.canSend()) return;
    const text = answerText(msg.askUser, answers);
    const display = answerDisplay(msg.askUser, answers);
    this.updateMessage(msgId, (m) => ({ ...m, askUser: { ...m.askUser!, answered: true, answer: display } }));
    this.send(text, { display });
  }

  // ---- organisation commands ---------------------------------------------

  private async orgCommand(org: Org, node: string | null, content: string): Promise<void> {
    let convId = this.snap.activeId;
    if (!convId) {
      this.newConversation();
      convId = this.snap.activeId!;
    }
    const id = convId;
    const now = this.d.now();
    const user: Message = { id: makeId(now), role: "user", content, timestamp: now };
    const asst: Message = { id: makeId(now + 1), role: "assistant", content: "", timestamp: now, streaming: true };
    this.set({ orgRunning: true });
    this.setShown([...this.snap.messages, user, asst]);
    const update = (fn: (m: Message) => Message) => {
      if (this.snap.activeId === id) this.setShown(this.snap.messages.map((m) => (m.id === asst.id ? fn(m) : m)));
      else this.save(id, loadMessages(this.d.storage, id).map((m) => (m.id === asst.id ? fn(m) : m)));
    };
    await runOrgCommand(
      {
        post: async (body) => json(await this.post(`/api/orgs/${enc(org.id)}/command`, body)),
        poll: (cmd) => this.getJson(`/api/orgs/${enc(org.id)}/commands/${enc(cmd)}`),
        onWs: this.d.onWs ?? (() => () => {}),
        setTimeout: this.d.setTimeout,
        clearTimeout: this.d.clearTimeout,
        now: this.d.now,
        progress: (text) => update((m) => ({ ...m, content: text })),
        finish: (text) => update((m) => ({ ...m, content: text, streaming: false })),
        fail: (text) => update((m) => ({ ...m, role: "system", content: text, streaming: false })),
      },
      org, node, content,
    );
    this.set({ orgRunning: false });
    if (this.snap.activeId === id) this.flushCache();
  }

  // ---- page lifecycle ----------------------------------------------------

  /** The page came back from the background: answers in flight are aborted and recovered. */
  resume(): void {
    for (const rec of this.streams.values()) {
      this.d.log("warn", "SSE stream aborted after app resume", { conversation: rec.convId });
      this.abortStream(rec, "app_resumed", false);
    }
  }

  dispose(): void {
    this.flushCache();
    this.disposed = true;
    for (const rec of this.streams.values()) {
      if (rec.idle !== null) this.d.clearTimeout(rec.idle);
      if (rec.stopTimer !== null) this.d.clearTimeout(rec.stopTimer);
      this.abortStream(rec, "destroyed", false);
    }
    this.streams.clear();
    this.subs.forEach((s) => s.dispose());
    if (this.busyTimer !== null) this.d.clearTimeout(this.busyTimer);
    this.listeners.clear();
  }
}

export { chainFromSummary, isDelegationTool };

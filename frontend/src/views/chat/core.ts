// The chat view's shared state: the snapshot the view subscribes to, the
// message cache, the composer's settings and the requests to the backend.
// The jobs around it (answers, conversations, composer actions) work on it.
import {
  KEYS, loadConversations, loadMessages, readText, saveConversations, saveMessages, writeText, type KV,
} from "./cache";
import type { Pacing } from "./sse";
import type { AnswerState } from "./stream";
import type { SubAgentTracker } from "./subagents";
import { mapHistoryMessage } from "./stream";
import { ofServer } from "./conversations";
import { currentStamp, isCurrent, type ConnectionStamp } from "../../service/backend/connection";
import {
  makeId, type AgentProfile, type Attachment, type Conversation, type DisplayMode, type Endpoint, type Message, type Org,
  type SubAgent, type SubTask, type ThinkingDepth, type ThinkingMode,
} from "./types";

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
  /** How an answer's reading gives way to drawing (none: chunks are read back to back). */
  pacing?: Pacing;
  hidden(): boolean;
  uuid(): string;
  log(level: "info" | "warn" | "error", message: string, extra?: Record<string, unknown>): void;
  /** Texts of the page's text tables; "{{name}}" placeholders are filled by the chat. */
  texts: {
    busyOnOtherDevice: string; backendOnlineUpstreamHint: string; backendServiceHint: string;
    /** "{{status}}", "{{body}}" */
    errorAnswer: string; requestFailed: string;
    /** "{{error}}" */
    connectionFailed: string; noReply: string;
    /** "{{message}}" */
    streamError: string;
    /** An answer stopped by the user before any text. */
    aborted: string;
    /** The note of an answer to a question that the server refused because the session ended. */
    notSentQuestion: string;
    /** "{{name}}": the note of an agent switch (the reason follows after " — "). */
    agentSwitched: string;
    /** Titles: a new conversation's, and one the backend lists without a title. */
    newConversation: string; untitled: string;
  };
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

/** The composer settings a message goes out with. */
export type SendSettings = Pick<Composer, "endpoint" | "planMode" | "thinkingMode" | "thinkingDepth" | "agentProfile">;

/** A message queued during an answer, with the settings of the conversation it was typed in. */
export interface QueuedMessage {
  text: string;
  settings: SendSettings;
  /** The server of the conversation when it was queued: it is sent to no other. */
  server?: string;
  /** Set when the page changed server meanwhile: the message stays unsent. */
  heldBack?: boolean;
  /** Attachments it goes with (a message put back after the server refused it). */
  attachments?: Attachment[];
  /** The server refused it because the session ended: it was put back here, unsent. */
  notSent?: boolean;
}

/**
 * A message the server refused because the session ended, put back into the composer: the note
 * shows while its conversation is open (`convId` null: the new conversation it would have begun).
 * `seq` counts put-backs, so the composer takes back the attachments once.
 */
export interface NotSent {
  convId: string | null;
  seq: number;
  attachments: Attachment[];
}

/** Where a sent message came from, so that a refused one can go back there as it was. */
export interface SentFrom {
  /** The conversation's entry was made for this message. */
  created: boolean;
  /** The entry's status before the message. */
  status: Conversation["status"];
  attachments: Attachment[];
  settings: SendSettings;
  /** It came from the queue (it goes back there). */
  queued: boolean;
  /** The id of the question the message answered (it opens again). */
  question?: string;
}

export interface ChatSnapshot {
  /** The conversations of the server in use (and those that record no server). */
  conversations: Conversation[];
  activeId: string | null;
  messages: Message[];
  streaming: Record<string, true>;
  busy: Record<string, string>;
  queues: Record<string, QueuedMessage[]>;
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
  /** Counts new conversations: the composer drops its pending attachments. */
  newConvSeq: number;
  /** Counts messages sent from this page: the list brings the newest into view. */
  sendSeq: number;
  /** A message put back into the composer, unsent, with its note. */
  notSent: NotSent | null;
}

/** One answer in flight. */
export interface StreamRec {
  convId: string;
  abort: AbortController;
  reader: ReadableStreamDefaultReader<Uint8Array> | null;
  userStopped: boolean;
  messages: Message[];
  /** The sent user message. */
  userId: string;
  asst: Message;
  acc: AnswerState;
  sentText: string;
  sentAt: number;
  dirty: boolean;
  idle: unknown;
  stopTimer: unknown;
  /** The connection the answer was asked under: what follows it (stop, title, recovery) goes to that one only. */
  stamp: ConnectionStamp;
  /** The page left that connection while the answer ran: it ended as a stop. */
  cut: boolean;
  /** Where the message came from. */
  sent: SentFrom;
}

/** Whether the page still works under the connection the answer was asked under. */
export function onOwnConnection(rec: Pick<StreamRec, "stamp">): boolean {
  return isCurrent(rec.stamp);
}

export const json = (r: Response) => r.json() as Promise<Record<string, unknown>>;
export const enc = encodeURIComponent;

export class ChatCore {
  snap: ChatSnapshot;
  /** Conversations of other servers: stored with the shown ones, shown again when the page uses their server. */
  elsewhere: Conversation[];
  /** The server whose conversations `snap.conversations` holds. */
  shownServer: string;
  readonly listeners = new Set<() => void>();
  readonly streams = new Map<string, StreamRec>();
  readonly subs = new Map<string, SubAgentTracker>();
  /** Conversations that got a message from this page load: a data-epoch change keeps them. */
  readonly sentHere = new Set<string>();
  /** The connection of each conversation's latest answer: its sub-agent polls go to no other. */
  readonly turnStamps = new Map<string, ConnectionStamp>();
  cacheTimer: unknown = null;
  openSeq = 0;
  running = false;
  disposed = false;
  endpoints: Endpoint[] = [];
  profiles: AgentProfile[] = [];
  orgs: Org[] = [];
  multiAgent = false;
  /** Called when a new agent profile was created by an answer. */
  reloadProfiles?: () => void;
  readonly clientId: string;

  constructor(readonly d: ChatDeps) {
    const kv = d.storage;
    let cid = readText(d.session, KEYS.clientId);
    if (!cid) {
      cid = d.uuid();
      writeText(d.session, KEYS.clientId, cid);
    }
    this.clientId = cid;
    const all = loadConversations(kv);
    this.shownServer = this.connectionServer();
    const conversations = all.filter((c) => ofServer(c, this.shownServer));
    this.elsewhere = all.filter((c) => !ofServer(c, this.shownServer));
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
      newConvSeq: 0,
      sendSeq: 0,
      notSent: null,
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

  set(patch: Partial<ChatSnapshot>): void {
    if (this.disposed) return;
    this.snap = { ...this.snap, ...patch };
    if (patch.conversations) saveConversations(this.d.storage, this.stored());
    if ("activeId" in patch) writeText(this.d.storage, KEYS.active, this.snap.activeId);
    this.listeners.forEach((l) => l());
  }

  /** Every conversation as stored: the shown ones, then those of other servers. */
  stored(): Conversation[] {
    return [...this.snap.conversations, ...this.elsewhere];
  }

  /** The entry of conversation `id`, shown or of another server. */
  entry(id: string): Conversation | undefined {
    return this.snap.conversations.find((c) => c.id === id) ?? this.elsewhere.find((c) => c.id === id);
  }

  /** Whether `id` is a conversation of a server other than the one in use. */
  elsewhereHas(id: string): boolean {
    return this.elsewhere.some((c) => c.id === id);
  }

  /**
   * Shows the conversations of the server in use; those of the server left are kept aside.
   * Answers whether the server changed since the list was last sorted.
   */
  sortByServer(): boolean {
    const server = this.connectionServer();
    if (server === this.shownServer) return false;
    this.shownServer = server;
    const all = this.stored();
    this.elsewhere = all.filter((c) => !ofServer(c, server));
    this.set({ conversations: all.filter((c) => ofServer(c, server)) });
    return true;
  }

  // ---- requests ----------------------------------------------------------

  url(path: string): string {
    return `${this.d.base().replace(/\/+$/, "")}${path}`;
  }

  async getJson(path: string, init?: RequestInit): Promise<Record<string, unknown>> {
    return json(await this.d.request(this.url(path), init));
  }

  post(path: string, body: unknown, init: RequestInit = {}): Promise<Response> {
    return this.d.request(this.url(path), {
      ...init, method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
  }

  async fetchHistory(id: string): Promise<Message[]> {
    const body = await this.getJson(`/api/sessions/${enc(id)}/history`);
    const now = this.d.now();
    return (Array.isArray(body.messages) ? body.messages : []).map((m, i) => mapHistoryMessage(m, i, now));
  }

  // ---- conversations and shown messages -----------------------------------

  /** Changes the entry of `id`, shown or of another server (an answer cut by a switch ends there). */
  patchConv(id: string, patch: Partial<Conversation> | ((c: Conversation) => Partial<Conversation>)): void {
    const apply = (c: Conversation) => (c.id === id ? { ...c, ...(typeof patch === "function" ? patch(c) : patch) } : c);
    if (this.elsewhereHas(id)) this.elsewhere = this.elsewhere.map(apply);
    this.set({ conversations: this.snap.conversations.map(apply) });
  }

  /** Shown messages of the open conversation; cached 300 ms later unless it streams. */
  setShown(messages: Message[]): void {
    if (this.disposed) return;
    this.set({ messages });
    const id = this.snap.activeId;
    if (id && !this.streams.has(id)) this.cacheLater();
  }

  private cacheLater(): void {
    if (this.cacheTimer !== null) this.d.clearTimeout(this.cacheTimer);
    this.cacheTimer = this.d.setTimeout(() => this.flushCache(), 300);
  }

  cancelCacheWrite(): void {
    if (this.cacheTimer !== null) this.d.clearTimeout(this.cacheTimer);
    this.cacheTimer = null;
  }

  /** Writes pending cache changes now (page hidden or unloading). */
  flushCache(): void {
    this.cancelCacheWrite();
    const id = this.snap.activeId;
    if (id && !this.streams.has(id)) this.save(id, this.snap.messages);
  }

  save(id: string, messages: Message[]): void {
    if (!saveMessages(this.d.storage, id, messages, this.stored()))
      this.d.log("warn", "Chat cache write failed", { conversation: id });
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

  /** Adds a system note to the open conversation. */
  system(text: string): void {
    const msg: Message = { id: makeId(this.d.now()), role: "system", content: text, timestamp: this.d.now() };
    const id = this.snap.activeId;
    const rec = id ? this.streams.get(id) : undefined;
    if (rec) {
      rec.messages = [...rec.messages, msg];
      this.set({ messages: rec.messages });
    } else this.setShown([...this.snap.messages, msg]);
  }

  setContext(used?: number, limit?: number): void {
    const context = { ...this.snap.context };
    if (typeof used === "number") context.used = used;
    if (typeof limit === "number") context.limit = limit;
    this.set({ context });
  }

  /** Empties the open conversation's shown messages; an answer in flight stays, with its question. */
  clearShown(): void {
    const id = this.snap.activeId;
    const rec = id ? this.streams.get(id) : undefined;
    if (!rec) {
      this.setShown([]);
      return;
    }
    const from = rec.messages.findIndex((m) => m.id === rec.userId);
    rec.messages = from >= 0 ? rec.messages.slice(from) : rec.messages.filter((m) => m.id === rec.asst.id);
    this.set({ messages: rec.messages });
  }

  /** Queues a message for the open conversation with the composer's settings as they are. */
  enqueue(convId: string, text: string): void {
    const { endpoint, planMode, thinkingMode, thinkingDepth, agentProfile } = this.snap.composer;
    const item: QueuedMessage = { text, settings: { endpoint, planMode, thinkingMode, thinkingDepth, agentProfile }, server: this.server() };
    this.set({ queues: { ...this.snap.queues, [convId]: [...(this.snap.queues[convId] ?? []), item] } });
  }

  /** The server of the connection in use, as conversations record it. */
  connectionServer(): string {
    return currentStamp().server;
  }

  /** Whether requests about conversation `id` may go to the server in use: its own, or one not recorded. */
  onOwnServer(id: string): boolean {
    const c = this.entry(id);
    return !c || ofServer(c, this.connectionServer());
  }

  /** The server requests go to now (the base without trailing "/"). */
  server(): string {
    return this.d.base().replace(/\/+$/, "");
  }

  /**
   * Whether a queued message may go out now: only to the server it was queued for. One queued for
   * another server is kept unsent and marked, so the composer shows why.
   */
  queuedSendable(convId: string, index: number): boolean {
    const item = this.snap.queues[convId]?.[index];
    if (!item) return false;
    if (item.server === undefined || item.server === this.server()) return true;
    if (!item.heldBack) {
      const q = (this.snap.queues[convId] ?? []).map((m, i) => (i === index ? { ...m, heldBack: true } : m));
      this.set({ queues: { ...this.snap.queues, [convId]: q } });
    }
    return false;
  }

  removeQueued(convId: string, index: number): void {
    const q = (this.snap.queues[convId] ?? []).filter((_, i) => i !== index);
    this.set({ queues: { ...this.snap.queues, [convId]: q } });
  }

  // ---- composer settings -------------------------------------------------

  /**
   * The composer settings a conversation carries. Its endpoint falls back to
   * automatic only once the endpoint list is known and lacks it; the entry
   * keeps its choice either way.
   */
  composerFor(c: Conversation): Partial<Composer> {
    const known = !this.endpoints.length || this.endpoints.some((e) => e.name === c.endpointId);
    const endpoint = c.endpointId && known ? c.endpointId : "auto";
    return { endpoint, agentProfile: c.agentProfileId ?? "default" };
  }

  setComposer(patch: Partial<Composer>): void {
    const composer = { ...this.snap.composer, ...patch };
    if (patch.thinkingMode) writeText(this.d.storage, KEYS.thinkingMode, patch.thinkingMode);
    if (patch.thinkingDepth) writeText(this.d.storage, KEYS.thinkingDepth, patch.thinkingDepth);
    this.set({ composer });
    const id = this.snap.activeId;
    // Only what the user changed is stored on the conversation.
    if (id && "endpoint" in patch) this.patchConv(id, { endpointId: composer.endpoint === "auto" ? undefined : composer.endpoint });
    if (id && "agentProfile" in patch && this.multiAgent)
      this.patchConv(id, { agentProfileId: composer.agentProfile === "default" ? undefined : composer.agentProfile });
  }

  /** Puts text into the composer's input (commands, edited queue entries). */
  setInput(text: string): void {
    this.set({ input: text, inputVersion: this.snap.inputVersion + 1 });
  }
}

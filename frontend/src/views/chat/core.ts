// The chat view's shared state: the snapshot the view subscribes to, the message cache, the
// composer's settings and the requests to the backend. The jobs around it (answers,
// conversations, composer actions) work on it; its shapes are in state.ts.
import {
  KEYS, loadConversations, loadMessages, readText, saveConversations, saveMessages, writeText,
} from "./cache";
import type { SubAgentTracker } from "./subagents";
import { mapHistoryMessage } from "./stream";
import { ofServer } from "./conversations";
import { currentStamp, isCurrent, type ConnectionStamp } from "../../service/backend/connection";
import type { ChatDeps, ChatSnapshot, Composer, Draft, QueuedMessage, StreamRec } from "./state";
import { makeId, type AgentProfile, type Attachment, type Conversation, type Endpoint, type Message, type Org } from "./types";

export type { ChatDeps, ChatSnapshot, Composer, Draft, NotSent, QueuedMessage, SendSettings, SentFrom, StreamRec } from "./state";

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
  /** What the composer held on each server the page left, by server. */
  readonly drafts = new Map<string, Draft>();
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
      attachments: [],
      sendSeq: 0,
      notSent: null,
      deleting: {},
      deleteFailed: {},
      listLoading: false,
      listError: null,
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

  /**
   * A message the server refused because the session ended goes back into the composer: its text
   * before what was typed since, its attachments before those added since, and the note that it
   * was not sent while conversation `convId` is open (null: the new conversation it would begin).
   */
  putBackIntoComposer(text: string, convId: string | null, attachments: Attachment[]): void {
    const typed = this.snap.input;
    this.setInput(typed.trim() ? `${text}\n${typed}` : text);
    this.noteNotSent(convId, attachments);
  }

  /** The note of a message put back unsent (its text is in the box); its attachments back among the pending ones. */
  noteNotSent(convId: string | null, attachments: Attachment[]): void {
    const pending = this.snap.attachments;
    this.set({ notSent: { convId, attachments }, attachments: [...attachments.filter((a) => !pending.includes(a)), ...pending] });
  }

  /** Changes the composer's pending attachments. */
  updateAttachments(fn: (list: Attachment[]) => Attachment[]): void {
    this.set({ attachments: fn(this.snap.attachments) });
  }

  /** An attachment that is gone (its upload failed): from the composer and from what other servers' drafts hold. */
  dropAttachment(a: Attachment): void {
    for (const [server, d] of this.drafts)
      if (d.attachments.includes(a)) this.drafts.set(server, { ...d, attachments: d.attachments.filter((x) => x !== a) });
    if (this.snap.attachments.includes(a)) this.updateAttachments((l) => l.filter((x) => x !== a));
  }
}

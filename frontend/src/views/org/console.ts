// The organisation's command console: conversation ids, stored history,
// progress lines from live events, and the command's outcome.
import { t } from "../../i18n";
import { currentStamp, isCurrent, isStale, StaleAnswerError, type ConnectionStamp } from "../../service/backend/connection";
import { errorText } from "../../service/backend/errors";

export interface ConsoleMessage {
  id: string;
  role: "user" | "assistant" | "system";
  content: string;
  timestamp: number;
  streaming?: boolean;
}

export function conversationId(orgId: string, nodeId?: string | null): string {
  return nodeId ? `org_${orgId}_node_${nodeId}` : `org_${orgId}`;
}

let counter = 0;
export function messageId(now: number = Date.now()): string {
  counter += 1;
  return `orgchat-${now}-${counter}`;
}

/** Whether an answer holds a stored history at all (an answer without `messages` is no read of it). */
export function isHistory(answer: unknown): boolean {
  return Array.isArray((answer as { messages?: unknown } | null)?.messages);
}

/** History answer (`messages`) as console messages; role defaults to assistant. */
export function historyMessages(answer: unknown): ConsoleMessage[] {
  const list = (answer as { messages?: unknown[] } | null)?.messages;
  if (!Array.isArray(list)) return [];
  return list.map((m, i) => {
    const r = (m ?? {}) as Record<string, unknown>;
    const role = r.role === "user" || r.role === "system" ? r.role : "assistant";
    const ts = typeof r.timestamp === "number" ? r.timestamp : Number(r.timestamp) || 0;
    return { id: typeof r.id === "string" && r.id ? r.id : `hist-${i}`, role, content: String(r.content ?? ""), timestamp: ts };
  });
}

const cut = (v: unknown, n: number) => Array.from(String(v ?? "")).slice(0, n).join("");

/** One progress line for a live event of the organisation, or null. */
export function progressLine(event: string, d: Record<string, unknown>): string | null {
  const node = String(d.node_id ?? "");
  switch (event) {
    case "org:node_status":
      if (d.status === "busy")
        return d.current_task
          ? t("org.consoleUi.progressStartTask", { node, task: cut(d.current_task, 60) })
          : t("org.consoleUi.progressStart", { node });
      if (d.status === "idle") return t("org.consoleUi.progressDone", { node });
      if (d.status === "error") return t("org.consoleUi.progressError", { node });
      return null;
    case "org:task_delegated":
      return t("org.consoleUi.progressDelegated", {
        from: String(d.from_node ?? ""),
        to: String(d.to_node ?? ""),
        task: cut(d.task, 50),
      });
    case "org:task_complete":
      return t("org.consoleUi.progressTaskDone", { node });
    case "org:blackboard_update":
      return t("org.consoleUi.progressBlackboard", { node });
    default:
      return null;
  }
}

/** The last 8 lines as quotes. */
export function quoted(lines: readonly string[]): string {
  return lines
    .slice(-8)
    .map((l) => `> ${l}`)
    .join("\n");
}

/** The answer text of a finished command: progress quotes, a rule and the result. */
export function resultText(answer: unknown): string {
  const a = (answer ?? {}) as Record<string, unknown>;
  const r = a.result;
  if (r && typeof r === "object") {
    const inner = r as Record<string, unknown>;
    if (typeof inner.result === "string") return inner.result;
    if (typeof inner.error === "string") return inner.error;
  }
  if (typeof r === "string") return r;
  if (typeof a.error === "string") return a.error;
  return JSON.stringify(answer);
}

export function finalText(lines: readonly string[], answer: unknown): string {
  const q = quoted(lines);
  return q ? `${q}\n\n---\n\n${resultText(answer)}` : resultText(answer);
}

/** Messages worth storing: finished ones with text. */
export function storable(messages: readonly ConsoleMessage[]): Array<{ role: string; content: string }> {
  return messages.filter((m) => !m.streaming && m.content).map((m) => ({ role: m.role, content: m.content }));
}

/** The answer of a command posted without a command id. */
export function directText(answer: unknown): string {
  const a = (answer ?? {}) as Record<string, unknown>;
  if (typeof a.result === "string") return a.result;
  if (a.result !== undefined && a.result !== null) return JSON.stringify(a.result);
  if (typeof a.error === "string") return a.error;
  return JSON.stringify(answer);
}

export interface CommandDeps {
  post(content: string, targetNodeId: string | null): Promise<Record<string, unknown>>;
  poll(commandId: string): Promise<Record<string, unknown>>;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
  now(): number;
}

/** The note added after every 60 s without news of a command. */
export const longRunningText = (): string => t("org.consoleUi.longRunning");

/**
 * Runs one command: posts it and, with a command id, waits for its done event
 * or polls every 5 s until "done" or "error", adding the long-running note after
 * every 60 s without news. `onText` receives the assistant text as it changes.
 */
export class CommandRun {
  lines: string[] = [];
  private commandId: string | null = null;
  private finished = false;
  private lastNews = 0;
  private notes = 0;
  private timer: unknown = null;
  private resolve!: (r: { text: string; failed: boolean }) => void;
  /** The final assistant text, or the send failure (shown as a system message). */
  readonly done: Promise<{ text: string; failed: boolean }>;

  constructor(
    private deps: CommandDeps,
    private onText: (text: string) => void,
  ) {
    this.done = new Promise((r) => (this.resolve = r));
  }

  async start(content: string, target: string | null): Promise<void> {
    this.lastNews = this.deps.now();
    let answer: Record<string, unknown>;
    try {
      answer = await this.deps.post(content, target);
    } catch (e) {
      // Asked under a connection that is gone: nothing to show.
      if (isStale(e)) return this.finish(null, "");
      return this.finish(null, t("org.consoleUi.sendFailed", { error: e instanceof Error ? e.message : String(e) }), true);
    }
    const id = typeof answer.command_id === "string" ? answer.command_id : null;
    if (!id) return this.finish(null, directText(answer));
    this.commandId = id;
    this.timer = this.deps.setInterval(() => void this.tick(), 5000);
  }

  /** A live event of the organisation: a progress line, or the command's end. */
  event(name: string, data: Record<string, unknown>): void {
    if (this.finished) return;
    if (name === "org:command_done" && this.commandId && data.command_id === this.commandId) {
      this.finish(data, null);
      return;
    }
    const line = progressLine(name, data);
    if (!line) return;
    this.lines.push(line);
    this.lastNews = this.deps.now();
    this.onText(this.currentText());
  }

  private currentText(): string {
    const q = quoted(this.lines);
    // One note for every 60 s without news.
    const notes = Array.from({ length: this.notes }, longRunningText).join("\n");
    return (q || t("org.consoleUi.thinking")) + (notes ? `\n\n${notes}` : "");
  }

  private async tick(): Promise<void> {
    if (this.finished || !this.commandId) return;
    try {
      const r = await this.deps.poll(this.commandId);
      if (r.status === "done" || r.status === "error") return this.finish(r, null);
    } catch (e) {
      // The connection changed: the command is no longer this page's to follow.
      if (isStale(e)) return this.finish(null, "");
    }
    if (this.deps.now() - this.lastNews >= 60_000) {
      this.lastNews = this.deps.now();
      this.notes += 1;
      this.onText(this.currentText());
    }
  }

  private finish(answer: Record<string, unknown> | null, text: string | null, failed = false): void {
    if (this.finished) return;
    this.finished = true;
    if (this.timer !== null) this.deps.clearInterval(this.timer);
    const out = text ?? finalText(this.lines, answer);
    this.resolve({ text: out, failed });
  }

  get running(): boolean {
    return !this.finished;
  }
}

export interface SessionDeps {
  history(conv: string): Promise<unknown>;
  /** Stores messages: `replace` rewrites the whole stored history, else they are appended to it. */
  store(conv: string, messages: Array<{ role: string; content: string }>, replace: boolean): Promise<unknown>;
  clear(conv: string): Promise<unknown>;
  post(content: string, targetNodeId: string | null): Promise<Record<string, unknown>>;
  poll(commandId: string): Promise<Record<string, unknown>>;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  now(): number;
  /** The assistant's text while it waits for the first progress line. */
  thinking: string;
}

export interface SessionState {
  messages: ConsoleMessage[];
  running: boolean;
}

/**
 * One console conversation (the organisation's or one node's): its stored
 * history, the command that runs in it and the store after each command.
 * Everything it does stays with its own conversation id, also after the
 * console switched to another node or closed: a command goes on until its
 * result is in and stored.
 *
 * The stored history is never rewritten: each store appends the session's
 * own finished messages that are not stored yet, so two windows on one
 * conversation never drop each other's messages. The session belongs to the
 * connection it was opened under: under another one it neither sends nor stores.
 */
export class ConsoleSession {
  state: SessionState = { messages: [], running: false };
  private run: CommandRun | null = null;
  /** The connection the session was opened under. */
  readonly stamp: ConnectionStamp = currentStamp();
  /** Counts clears: a history answer for the conversation before a clear is dropped. */
  private clears = 0;
  /** Messages made in this session, and those of them appended to the stored history. */
  private mine = new Set<string>();
  private appended = new Set<string>();
  /** Stores run one after another, each after the one before it answered. */
  private storeChain: Promise<void> = Promise.resolve();
  private pendingStores = 0;
  private closed = false;
  private listeners = new Set<() => void>();

  constructor(
    readonly conv: string,
    private target: string | null,
    private deps: SessionDeps,
    /** Called when the session is closed and has nothing left to do. */
    private onIdle: () => void = () => {},
  ) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getState = (): SessionState => this.state;

  private set(patch: Partial<SessionState>): void {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((l) => l());
  }

  /** Whether the session's connection is still the one in use. */
  get current(): boolean {
    return isCurrent(this.stamp);
  }

  /** The session's requests, refused once its connection is gone. */
  private guarded<T>(f: () => Promise<T>): Promise<T> {
    return this.current ? f() : Promise.reject(new StaleAnswerError());
  }

  /** Loads the stored history; messages sent meanwhile stay after it. A failed load starts empty. */
  load(): Promise<void> {
    const clears = this.clears;
    // What this session appended before asking is in the answer; the rest of its messages follow it.
    const inAnswer = new Set(this.appended);
    return this.guarded(() => this.deps.history(this.conv)).then(
      (answer) => {
        if (clears !== this.clears || !this.current || !isHistory(answer)) return;
        const rest = this.state.messages.filter((m) => this.mine.has(m.id) && !inAnswer.has(m.id));
        this.set({ messages: [...historyMessages(answer), ...rest] });
      },
      () => {
        /* a failed load starts empty */
      },
    );
  }

  /** Sends a command; answers false when it was not sent (empty, or one runs). */
  async send(text: string): Promise<boolean> {
    const content = text.trim();
    if (!content || this.run || this.closed) return false;
    if (!this.current) {
      const now = this.deps.now();
      this.set({ messages: [...this.state.messages, { id: messageId(now), role: "system", content: t("config.otherConnection"), timestamp: now }] });
      return false;
    }
    const now = this.deps.now();
    const user: ConsoleMessage = { id: messageId(now), role: "user", content, timestamp: now };
    const reply: ConsoleMessage = { id: messageId(now), role: "assistant", content: this.deps.thinking, timestamp: now, streaming: true };
    this.mine.add(user.id).add(reply.id);
    this.set({ messages: [...this.state.messages, user, reply], running: true });
    const run = new CommandRun(
      {
        ...this.deps,
        post: (c, target) => this.guarded(() => this.deps.post(c, target)),
        poll: (id) => this.guarded(() => this.deps.poll(id)),
      },
      (t) => this.patchReply(reply.id, { content: t }),
    );
    this.run = run;
    await run.start(content, this.target);
    const out = await run.done;
    this.run = null;
    const messages = out.text
      ? this.state.messages.map((m) =>
          m.id === reply.id ? { ...m, content: out.text, streaming: false, role: out.failed ? ("system" as const) : m.role } : m,
        )
      : this.state.messages.filter((m) => m.id !== reply.id);
    this.set({ messages, running: false });
    this.pendingStores += 1;
    this.deps.setTimeout(() => {
      this.storeChain = this.storeChain.then(() => this.store()).finally(() => {
        this.pendingStores -= 1;
        this.idleCheck();
      });
    }, 100);
    return true;
  }

  private patchReply(id: string, patch: Partial<ConsoleMessage>): void {
    this.set({ messages: this.state.messages.map((m) => (m.id === id ? { ...m, ...patch } : m)) });
  }

  /** Appends the session's finished messages not stored yet; the stored history is never rewritten. */
  private async store(): Promise<void> {
    if (!this.current) return;
    const fresh = this.state.messages.filter((m) => !m.streaming && m.content && this.mine.has(m.id) && !this.appended.has(m.id));
    if (!fresh.length) return;
    try {
      await this.deps.store(this.conv, storable(fresh), false);
      fresh.forEach((m) => this.appended.add(m.id));
    } catch {
      /* tried again with the next store */
    }
  }

  /** A live event of the organisation. */
  event(name: string, data: Record<string, unknown>): void {
    this.run?.event(name, data);
  }

  /**
   * Deletes the stored history; what is shown goes only once the backend answered. A refusal keeps
   * the messages and says the history was not cleared.
   */
  async clear(): Promise<void> {
    if (!this.current) return;
    // A history answer already under way is of the conversation as it was before.
    this.clears += 1;
    const shown = new Set(this.state.messages.map((m) => m.id));
    try {
      await this.guarded(() => this.deps.clear(this.conv));
    } catch (e) {
      if (isStale(e) || !this.current) return;
      const now = this.deps.now();
      const note: ConsoleMessage = { id: messageId(now), role: "system", content: t("views.notDeleted", { error: errorText(e) }), timestamp: now };
      this.set({ messages: [...this.state.messages, note] });
      return;
    }
    // Messages made while the clear was on its way are not of the history it deleted.
    this.set({ messages: this.state.messages.filter((m) => !shown.has(m.id)) });
  }

  get busy(): boolean {
    return this.run !== null || this.pendingStores > 0;
  }

  /** The console closed or turned to another conversation; a running command goes on and is stored. */
  close(): void {
    this.closed = true;
    this.idleCheck();
  }

  /** The console shows this conversation again. */
  reopen(): void {
    this.closed = false;
  }

  private idleCheck(): void {
    if (this.closed && !this.busy) this.onIdle();
  }
}

/**
 * The console sessions of each backend, by conversation. A session stays here
 * while its console is open and, after it closed, until its command has ended
 * and its history is stored: reopening that console finds the same session, so
 * no second one loads a history the first is about to rewrite.
 */
export class ConsoleSessions {
  private live = new Map<string, ConsoleSession>();

  /** The session of `conv` on the backend `scope`; a new one loads its stored history. */
  open(scope: string, conv: string, target: string | null, deps: SessionDeps): ConsoleSession {
    const key = `${scope}\n${conv}`;
    const found = this.live.get(key);
    // A session of a connection that is gone is not reused (it can neither send nor store).
    if (found && found.current) {
      found.reopen();
      return found;
    }
    const s: ConsoleSession = new ConsoleSession(conv, target, deps, () => {
      if (this.live.get(key) === s) this.live.delete(key);
    });
    this.live.set(key, s);
    void s.load();
    return s;
  }
}

/** The page's console sessions. */
export const consoleSessions = new ConsoleSessions();

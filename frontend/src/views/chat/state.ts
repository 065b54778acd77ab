// The chat's state: what the view subscribes to (the snapshot), the settings a message goes out
// with, and the records of the work on it (answers in flight, messages queued or put back).
import type { ConnectionStamp } from "../../service/backend/connection";
import type { KV } from "./cache";
import type { Pacing } from "./sse";
import type { AnswerState } from "./stream";
import type {
  Attachment, Conversation, DisplayMode, Message, SubAgent, SubTask, ThinkingDepth, ThinkingMode,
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
 * Its attachments went back to the composer's pending ones.
 */
export interface NotSent {
  convId: string | null;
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
  /** The composer's text (the box mirrors it); `inputVersion` counts the changes made by the chat. */
  input: string;
  inputVersion: number;
  /** The composer's pending attachments (those still uploading have no `url`). */
  attachments: Attachment[];
  /** Counts messages sent from this page: the list brings the newest into view. */
  sendSeq: number;
  /** A message put back into the composer, unsent, with its note. */
  notSent: NotSent | null;
  /** Conversations whose delete the server has not answered yet: they stay listed. */
  deleting: Record<string, true>;
  /** Conversations the server did not delete: the error text, shown with the entry. */
  deleteFailed: Record<string, string>;
  /** The server's conversation list is being read. */
  listLoading: boolean;
  /** The server's conversation list could not be read (the error text); it can be read again. */
  listError: string | null;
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

/**
 * What the composer held on a server the page left: its text, a message put back unsent with its
 * note, its pending attachments and the conversation open then. It shows again when the page is
 * back on that server, and on no other.
 */
export interface Draft {
  input: string;
  notSent: NotSent | null;
  attachments: Attachment[];
  activeId: string | null;
}

// Recovery of an answer whose stream broke: the conversation's history is
// polled until the answer stops growing; the answer is filled in where it
// shows (the open list) or where it is kept (the cache).
import { loadMessages } from "./cache";
import { recoveryCandidate, recoveryDelay } from "./conversations";
import { onOwnConnection, type ChatCore, type StreamRec } from "./core";
import type { Message } from "./types";

export interface RecoveryDeps {
  fetchHistory(): Promise<Message[]>;
  /** The length of the answer as it stands. */
  currentLength(): number;
  /** A longer answer was found. */
  apply(found: Message): void;
  sleep(ms: number): Promise<void>;
  cancelled(): boolean;
  log(message: string): void;
}

export const MAX_POLLS = 40;
export const MAX_IDLE_POLLS = 5;

/** Answers the number of polls made; only an answer to `question` (sent at `since`) counts. */
export async function recoverAnswer(d: RecoveryDeps, firstDelay: number, since: number, question = ""): Promise<number> {
  let idle = 0;
  let grown = false;
  let polls = 0;
  await d.sleep(firstDelay);
  while (polls < MAX_POLLS && !d.cancelled()) {
    if (polls > 0) await d.sleep(recoveryDelay(polls));
    if (d.cancelled()) break;
    polls++;
    let found: Message | undefined;
    try {
      found = recoveryCandidate(await d.fetchHistory(), since, question);
    } catch {
      found = undefined;
    }
    if (found && (found.content?.length ?? 0) > d.currentLength()) {
      d.apply(found);
      idle = 0;
      grown = true;
    } else if (++idle >= MAX_IDLE_POLLS) {
      break;
    }
  }
  if (!grown && !d.cancelled()) d.log("SSE recovery polling exhausted");
  return polls;
}

/** Polls for the rest of an answer whose stream broke, into the shown list or the cache. */
export function recoverTurn(core: ChatCore, rec: StreamRec, after: number): Promise<number> {
  const msgId = rec.asst.id;
  const convId = rec.convId;
  const current = (): Message | undefined =>
    (core.snap.activeId === convId ? core.snap.messages : loadMessages(core.d.storage, convId)).find((m) => m.id === msgId);
  const polls = recoverAnswer(
    {
      fetchHistory: () => core.fetchHistory(convId),
      // A placeholder ("no reply", "connection failed") is no answer: any real one replaces it.
      currentLength: () => {
        const m = current();
        return !m || m.error ? 0 : m.content.length;
      },
      apply: (found) => {
        const fill = (m: Message): Message => {
          if (m.id !== msgId) return m;
          const { error: _e, ...rest } = m;
          return { ...rest, content: found.content, ...(!m.thinkingChain && found.thinkingChain ? { thinkingChain: found.thinkingChain } : {}) };
        };
        if (core.snap.activeId === convId && !core.streams.has(convId)) core.setShown(core.snap.messages.map(fill));
        else core.save(convId, loadMessages(core.d.storage, convId).map(fill));
      },
      sleep: (ms) => new Promise((res) => core.d.setTimeout(res, ms)),
      // Polls end when the page leaves the answer's connection: the history of its conversation is asked of no other server.
      cancelled: () =>
        core.disposed || core.streams.has(convId) || !core.snap.conversations.some((c) => c.id === convId) || !onOwnConnection(rec),
      log: (m) => core.d.log("warn", m, { conversation: convId }),
    },
    after,
    rec.sentAt,
    rec.sentText,
  );
  return polls.then((n) => {
    if (!onOwnConnection(rec)) core.d.log("info", "SSE recovery stopped: the page changed connection", { conversation: convId });
    return n;
  });
}

/** The page came back from the background: answers in flight are aborted (and then recovered). */
export function resumeTurns(core: ChatCore, abort: (rec: StreamRec, reason: string) => void): void {
  for (const rec of core.streams.values()) {
    core.d.log("warn", "SSE stream aborted after app resume", { conversation: rec.convId });
    abort(rec, "app_resumed");
  }
}

// The conversation list: merging the backend's list into the local one,
// searching and ordering, and merging a fetched history into shown messages.
import { toMs } from "./stream";
import type { ChainGroup, Conversation, Message } from "./types";

export interface ServerSession {
  id: string;
  title?: string;
  lastMessage?: string;
  timestamp?: number | string;
  messageCount?: number;
  agentProfileId?: string;
}

/** The backend's list merged into the local one; local-only entries follow the server's. `untitled`
 * names an entry that has no title anywhere; `from` is the server that answered the list, recorded
 * on the entries it brings. */
export function mergeSessions(local: Conversation[], server: ServerSession[], now: number, untitled: string, from?: string): Conversation[] {
  const byId = new Map(local.map((c) => [c.id, c]));
  const seen = new Set<string>();
  const merged: Conversation[] = [];
  for (const s of server) {
    if (!s || typeof s.id !== "string" || seen.has(s.id)) continue;
    seen.add(s.id);
    const ts = toMs(s.timestamp, now);
    const count = Number(s.messageCount) || 0;
    const l = byId.get(s.id);
    if (!l) {
      merged.push({
        id: s.id, title: s.title || untitled, lastMessage: s.lastMessage ?? "", timestamp: ts, messageCount: count, status: "idle",
        ...(s.agentProfileId ? { agentProfileId: s.agentProfileId } : {}),
        ...(from ? { server: from } : {}),
      });
      continue;
    }
    merged.push({
      ...l,
      title: l.titleGenerated ? l.title : s.title || l.title || untitled,
      lastMessage: s.lastMessage ? s.lastMessage : l.lastMessage,
      timestamp: Math.max(l.timestamp || 0, ts),
      messageCount: Math.max(l.messageCount || 0, count),
      ...(s.agentProfileId ? { agentProfileId: s.agentProfileId } : {}),
      ...(from && !l.server ? { server: from } : {}),
    });
  }
  for (const l of local) if (!seen.has(l.id)) merged.push(l);
  return merged;
}

/** Whether entry `c` is shown while the page uses `server`: one of that server, or one that records none. */
export function ofServer(c: Conversation, server: string): boolean {
  return !c.server || c.server === server;
}

/** Search (title or last message, case-insensitive), pinned first, newest first. */
export function visibleConversations(list: Conversation[], search: string): Conversation[] {
  const q = search.trim().toLowerCase();
  const hit = q ? list.filter((c) => (c.title ?? "").toLowerCase().includes(q) || (c.lastMessage ?? "").toLowerCase().includes(q)) : list.slice();
  return hit.sort((a, b) => (a.pinned === b.pinned ? (b.timestamp || 0) - (a.timestamp || 0) : a.pinned ? -1 : 1));
}

const emptyChain = (c: ChainGroup[] | undefined) => !c || c.length === 0 || c.every((g) => g.entries.length === 0);

/**
 * Fills the shown messages from a fetched history: the n-th assistant message
 * of the history fills the n-th shown one's text when that is shorter (not for
 * questions), its chain when it has none, its artifacts when it has none.
 */
export function mergeHistory(shown: Message[], history: Message[]): Message[] {
  const hist = history.filter((m) => m.role === "assistant");
  let n = 0;
  let changed = false;
  const out = shown.map((m) => {
    if (m.role !== "assistant") return m;
    const h = hist[n++];
    if (!h) return m;
    let next = m;
    if (!m.askUser && (h.content?.length ?? 0) > (m.content?.length ?? 0)) next = { ...next, content: h.content };
    if (emptyChain(m.thinkingChain) && h.thinkingChain && !emptyChain(h.thinkingChain)) next = { ...next, thinkingChain: h.thinkingChain };
    if ((!m.artifacts || !m.artifacts.length) && h.artifacts && h.artifacts.length) next = { ...next, artifacts: h.artifacts };
    if (next !== m) changed = true;
    return next;
  });
  return changed ? out : shown;
}

/**
 * A fetched history for a list that was short when it was asked for. Messages
 * added meanwhile (sent, answered, noted) stay after it; the history's own copy
 * of them (the backend recorded the send before it answered) is left out.
 * A history with fewer messages than the list had changes nothing.
 */
export function lateHistory(asked: Message[], current: Message[], history: Message[]): Message[] {
  if (history.length < asked.length) return current;
  const before = new Set(asked.map((m) => m.id));
  const added = current.filter((m) => !before.has(m.id));
  if (!added.length) return history;
  const firstSent = added.find((m) => m.role === "user");
  let end = history.length;
  if (firstSent) {
    for (let k = Math.max(0, history.length - added.length); k < history.length; k++) {
      if (history[k].role === "user" && history[k].content === firstSent.content) {
        end = k;
        break;
      }
    }
  }
  return [...history.slice(0, end), ...added];
}

/** The delay before attempt n+1 of the list request at service start. */
export function sessionsRetryDelay(attempt: number): number {
  return Math.min(1000 * 1.5 ** (attempt - 1), 5000);
}

/**
 * The answer to a question sent at `since` in a fetched history: the newest
 * assistant message not older than the send between the last user message
 * carrying the question and the next user message. An answer before the
 * question belongs to an earlier exchange, so a history that holds the
 * question but not yet its answer yields nothing. Times alone cannot tell
 * exchanges apart (a stored message may have none, the server's clock may run
 * ahead), so while the history holds other questions but not this one
 * (or there is no question text) nothing is taken; only a history without
 * any question is searched by time.
 */
export function recoveryCandidate(history: Message[], since: number, question = ""): Message | undefined {
  const q = question.trim();
  let from = -1;
  for (let i = history.length - 1; i >= 0 && q; i--) {
    if (history[i].role === "user" && history[i].content.trim() === q) {
      from = i + 1;
      break;
    }
  }
  if (from < 0) {
    if (history.some((m) => m.role === "user")) return undefined;
    from = 0;
  }
  let to = history.length;
  for (let i = from; i < history.length; i++) {
    if (history[i].role === "user") {
      to = i;
      break;
    }
  }
  for (let i = to - 1; i >= from; i--) {
    const m = history[i];
    if (m.role === "assistant" && m.timestamp >= since) return m;
  }
  return undefined;
}

/** Delay before recovery poll n (0-based): 3 s for the first 10, 5 s up to 20, 8 s after. */
export function recoveryDelay(n: number): number {
  return n < 10 ? 3000 : n < 20 ? 5000 : 8000;
}

// Local storage of the chat view: the conversation list, the open
// conversation, each conversation's messages and the display settings.
import type { Conversation, Message } from "./types";

export const KEYS = {
  conversations: "chat_conversations",
  active: "chat_activeConvId",
  epoch: "brivok_data_epoch",
  showChain: "chat_showChain",
  displayMode: "chat_displayMode",
  thinkingMode: "chat_thinkingMode",
  thinkingDepth: "chat_thinkingDepth",
  sidebarPinned: "brivok_convSidebarPinned",
  clientId: "brivok_client_id",
};
export const msgsKey = (id: string) => `chat_msgs_${id}`;
/** Where the data epoch of `server` is kept: each server has its own ("local" keeps the plain key). */
export const epochKey = (server: string) => (server === "local" ? KEYS.epoch : `${KEYS.epoch}:${server}`);

export type KV = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function readJson<T>(kv: KV, key: string, fallback: T): T {
  try {
    const raw = kv.getItem(key);
    return raw == null ? fallback : (JSON.parse(raw) as T);
  } catch {
    return fallback;
  }
}

export function readText(kv: KV, key: string): string | null {
  try {
    return kv.getItem(key);
  } catch {
    return null;
  }
}

export function writeText(kv: KV, key: string, value: string | null): void {
  try {
    if (value === null) kv.removeItem(key);
    else kv.setItem(key, value);
  } catch {
    /* storage unavailable */
  }
}

export function loadConversations(kv: KV): Conversation[] {
  const list = readJson<unknown>(kv, KEYS.conversations, []);
  return Array.isArray(list) ? (list as Conversation[]).filter((c) => c && typeof c.id === "string") : [];
}

export function saveConversations(kv: KV, list: Conversation[]): void {
  writeText(kv, KEYS.conversations, JSON.stringify(list));
}

export function loadMessages(kv: KV, id: string): Message[] {
  const list = readJson<unknown>(kv, msgsKey(id), []);
  return Array.isArray(list) ? (list as Message[]) : [];
}

/** Inline bytes (data URLs) and page-life links (blob URLs) that a cache must not hold. */
const transient = (u: string | undefined) => !!u && (u.startsWith("data:") || u.startsWith("blob:"));

/**
 * Messages as cached: without the `streaming` field and without attachment
 * bytes; an attachment keeps its type, name, size and a backend URL.
 */
const forCache = (msgs: Message[]) =>
  msgs.map((m) => {
    let out = m;
    if (m.streaming !== undefined) {
      const { streaming: _s, ...rest } = m;
      out = rest;
    }
    if (m.attachments?.some((a) => transient(a.url) || transient(a.previewUrl))) {
      out = {
        ...out,
        attachments: m.attachments.map((a) => {
          const { previewUrl, url, ...rest } = a;
          return { ...rest, url: transient(url) ? "" : url, ...(previewUrl && !transient(previewUrl) ? { previewUrl } : {}) };
        }),
      };
    }
    return out;
  });

const stripChains = (msgs: Message[]) =>
  msgs.map((m) => {
    if (!m.thinkingChain) return m;
    const { thinkingChain: _c, ...rest } = m;
    return rest;
  });

/**
 * Writes one conversation's messages. When the storage refuses, the write is
 * repeated without thinking chains; when that fails too, the cache of the
 * oldest other conversation (the last of the stored list) goes and the write
 * is repeated once; when even that does not fit, the other cache is put back.
 * Answers whether the messages were stored.
 */
export function saveMessages(kv: KV, id: string, msgs: Message[], order: Conversation[]): boolean {
  const clean = forCache(msgs);
  const key = msgsKey(id);
  try {
    kv.setItem(key, JSON.stringify(clean));
    return true;
  } catch {
    /* quota: try smaller */
  }
  const slim = JSON.stringify(stripChains(clean));
  try {
    kv.setItem(key, slim);
    return true;
  } catch {
    /* still too big */
  }
  let evicted: { key: string; text: string } | null = null;
  for (let i = order.length - 1; i >= 0; i--) {
    const other = order[i].id;
    if (other === id) continue;
    const text = readText(kv, msgsKey(other));
    if (text === null) continue;
    writeText(kv, msgsKey(other), null);
    evicted = { key: msgsKey(other), text };
    break;
  }
  try {
    kv.setItem(key, slim);
    return true;
  } catch {
    // One that does not fit even so costs no other conversation its cache.
    if (evicted) writeText(kv, evicted.key, evicted.text);
    return false;
  }
}

export function removeMessages(kv: KV, id: string): void {
  writeText(kv, msgsKey(id), null);
}

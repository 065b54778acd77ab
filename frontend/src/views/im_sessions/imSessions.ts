// IM sessions: channel and session naming, session grouping, message pages,
// media markers, bot switches and group policies.
import { t, type TextKey } from "../../i18n";
import type { ViewClient } from "../../service/viewClient";

export interface Channel {
  channel: string;
  name?: string;
  channel_type?: string;
  status?: string;
  error?: string;
  sessionCount?: number;
}

export type ResponseMode = "mention_only" | "always" | "disabled";

export interface Session {
  sessionId: string;
  channel: string;
  chatId?: string;
  chatType?: string;
  chatName?: string;
  displayName?: string;
  userId?: string;
  alias?: string;
  botEnabled?: boolean;
  responseMode?: ResponseMode | null;
  lastActive?: string | number;
  messageCount?: number;
}

export interface ChainGroup {
  iteration?: number;
  thinking_preview?: string;
  thinking_duration_ms?: number;
  tools?: Array<{ name: string; input_preview?: string; result_preview?: string }>;
  context_compressed?: { before_tokens?: number; after_tokens?: number } | null;
}

export interface ImMessage {
  id: string | number;
  role: "user" | "assistant" | "system" | string;
  content: string;
  timestamp?: string | number;
  chain_summary?: ChainGroup[] | null;
}

const MISSING = "\u0000";
const known = (key: string) => t(key as TextKey, undefined, MISSING) !== MISSING;

/** The first part of a channel key ("feishu:bot1" → "feishu"), lower-cased. */
export const channelType = (key: string) => key.split(":")[0].toLowerCase();

export function channelDisplayName(c: Channel): string {
  if (c.name && c.name !== c.channel) return c.name;
  const type = channelType(c.channel);
  for (const key of [`status.${type}`, `status.channels.${type}`, `im.channelNames.${type}`]) if (known(key)) return t(key as TextKey);
  return c.name || c.channel;
}

const head = (s: Session) => s.sessionId.slice(0, 12);

export function sessionDisplayName(s: Session): string {
  if (s.alias) return s.alias;
  if (s.chatType === "group") return s.chatName || s.chatId || head(s);
  return s.displayName || s.userId || s.chatId || head(s);
}

export function sessionSecondLine(s: Session): string {
  if (s.alias) return s.chatType === "group" ? s.chatName || s.chatId || "" : s.displayName || s.chatId || "";
  if (s.chatType === "group" && s.displayName) return s.displayName;
  return s.chatId || head(s);
}

export type SessionRow = { kind: "single"; session: Session } | { kind: "group"; chatId: string; title: string; sessions: Session[] };

/** Private chats with one session are plain rows; group chats and chats with several sessions are grouped. */
export function groupSessions(sessions: Session[]): SessionRow[] {
  const byChat = new Map<string, Session[]>();
  for (const s of sessions) {
    const k = s.chatId ?? `#${s.sessionId}`;
    byChat.set(k, [...(byChat.get(k) ?? []), s]);
  }
  const rows: SessionRow[] = [];
  const seen = new Set<string>();
  for (const s of sessions) {
    const k = s.chatId ?? `#${s.sessionId}`;
    if (seen.has(k)) continue;
    seen.add(k);
    const list = byChat.get(k)!;
    if (s.chatType !== "group" && list.length === 1) rows.push({ kind: "single", session: s });
    else {
      const withName = list.find((x) => x.alias) ?? list.find((x) => x.chatName) ?? s;
      rows.push({ kind: "group", chatId: k, title: withName.alias || withName.chatName || sessionDisplayName(s), sessions: list });
    }
  }
  return rows;
}

export const botOff = (s: Session) => s.botEnabled === false || s.responseMode === "disabled";

export function botBody(channel: string, chatId: string, on: boolean) {
  return { channel, chat_id: chatId, user_id: "*", enabled: on, response_mode: on ? null : ("disabled" as const) };
}

/** Every session of the chat shows the new bot state. */
export function withBotState(sessions: Session[], chatId: string | undefined, on: boolean): Session[] {
  return sessions.map((s) =>
    s.chatId === chatId ? { ...s, botEnabled: on, responseMode: on ? null : "disabled" } : s,
  );
}

export type PolicyMode = "global" | ResponseMode;
export function policyBody(channel: string, chatId: string, mode: PolicyMode) {
  return { channel, chat_id: chatId, user_id: "*", enabled: mode !== "disabled", response_mode: mode === "global" ? null : mode };
}

export interface PolicyEntry {
  chatId: string;
  name: string;
  alias?: string;
  mode: PolicyMode;
}

/** Group chats of a channel, one per chat id (its first session). */
export function policyEntries(sessions: Session[]): PolicyEntry[] {
  const out: PolicyEntry[] = [];
  for (const s of sessions) {
    if (s.chatType !== "group" || !s.chatId || out.some((e) => e.chatId === s.chatId)) continue;
    const mode: PolicyMode = s.responseMode ?? (s.botEnabled === false ? "disabled" : "global");
    out.push({ chatId: s.chatId, name: s.chatName || s.chatId || head(s), alias: s.alias, mode });
  }
  return out;
}

// ---- messages ------------------------------------------------------------

export const PAGE = 50;

export interface DateFilter {
  from: string;
  to: string;
}

export function latestQuery(dates: DateFilter | null) {
  return { limit: PAGE, offset: 0, latest: true, date_from: dates?.from || undefined, date_to: dates?.to || undefined };
}

/** The page before the loaded window starting at `offset`; null at the start. */
export function olderQuery(offset: number, dates: DateFilter) {
  if (offset <= 0) return null;
  const from = Math.max(0, offset - PAGE);
  return { limit: offset - from, offset: from, date_from: dates.from || undefined, date_to: dates.to || undefined };
}

export interface MessagePage {
  messages: ImMessage[];
  total: number;
  offset: number;
}

export async function loadPage(c: ViewClient, sessionId: string, query: Record<string, string | number | boolean | undefined>): Promise<MessagePage> {
  const j = await c.get<Partial<MessagePage>>(`/api/im/sessions/${encodeURIComponent(sessionId)}/messages`, { query });
  return { messages: Array.isArray(j.messages) ? j.messages : [], total: j.total ?? 0, offset: j.offset ?? 0 };
}

export function toDate(v: string | number | undefined): Date | null {
  if (v === undefined || v === "") return null;
  const d = new Date(typeof v === "number" && v < 1e12 ? v * 1000 : v);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** Whether a date separator goes above `cur` (first message, or a new local day). */
export function newDay(prev: ImMessage | undefined, cur: ImMessage): boolean {
  const b = toDate(cur.timestamp);
  if (!b) return false;
  const a = prev ? toDate(prev.timestamp) : null;
  return !a || a.toDateString() !== b.toDateString();
}

export type Segment = { kind: "text"; text: string } | { kind: "image" | "voice" | "file"; text: string };

const MEDIA = /\[(图片|语音转文字|语音|文件|image|voice|file)\s*[:：]\s*([^\]]*)\]/gi;

function mediaKind(word: string): "image" | "voice" | "file" {
  const w = word.toLowerCase();
  if (w === "图片" || w === "image") return "image";
  if (w === "文件" || w === "file") return "file";
  return "voice";
}

/** Splits media markers ("[图片: a.png]") out of a message's text. */
export function splitMedia(content: string): Segment[] {
  const out: Segment[] = [];
  let last = 0;
  for (const m of content.matchAll(MEDIA)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ kind: "text", text: content.slice(last, at) });
    out.push({ kind: mediaKind(m[1]), text: m[2].trim() || m[0] });
    last = at + m[0].length;
  }
  if (last < content.length) out.push({ kind: "text", text: content.slice(last) });
  return out;
}

/** The lines of a chain summary: per group the compression, the thinking and each tool. */
export function chainLines(groups: ChainGroup[]): string[] {
  const lines: string[] = [];
  for (const g of groups) {
    const cc = g.context_compressed;
    if (cc)
      lines.push(t("im.chain.compressed", { before: Math.round((cc.before_tokens ?? 0) / 1000), after: Math.round((cc.after_tokens ?? 0) / 1000) }));
    if (g.thinking_preview || g.thinking_duration_ms) {
      const seconds = ((g.thinking_duration_ms ?? 0) / 1000).toFixed(1);
      const head = t("chat.thoughtFor" as TextKey, { seconds }, t("im.chain.thoughtFor", { seconds }));
      lines.push(g.thinking_preview ? `${head}: ${g.thinking_preview}` : head);
    }
    for (const tool of g.tools ?? []) lines.push(tool.input_preview ? `${tool.name}: ${tool.input_preview}` : tool.name);
  }
  return lines;
}

/** A channel start failure reason, cut to 120 characters. */
export const cutReason = (r: string) => (r.length > 120 ? `${r.slice(0, 120)}…` : r);

// ---- requests ------------------------------------------------------------

export async function loadChannels(c: ViewClient): Promise<Channel[]> {
  const j = await c.get<{ channels?: Channel[] }>("/api/im/channels");
  return Array.isArray(j.channels) ? j.channels : [];
}

export async function loadSessions(c: ViewClient, channel: string): Promise<Session[]> {
  const j = await c.get<{ sessions?: Session[] }>("/api/im/sessions", { query: { channel } });
  return Array.isArray(j.sessions) ? j.sessions : [];
}

export const setBot = (c: ViewClient, channel: string, chatId: string, on: boolean) => c.post("/api/im/bot-config", botBody(channel, chatId, on));
export const setPolicy = (c: ViewClient, channel: string, chatId: string, mode: PolicyMode) =>
  c.post("/api/im/bot-config", policyBody(channel, chatId, mode));
export const deleteSession = (c: ViewClient, id: string) => c.del(`/api/im/sessions/${encodeURIComponent(id)}`);

/** Sets a non-empty alias, removes an empty one. */
export function saveAlias(c: ViewClient, channel: string, chatId: string, alias: string) {
  const a = alias.trim();
  return a
    ? c.post("/api/im/chat-aliases", { channel, chat_id: chatId, alias: a })
    : c.del("/api/im/chat-aliases", { query: { channel, chat_id: chatId } });
}

/** The loaded window with the newest page's unseen messages appended. */
export function mergeNewest(current: ImMessage[], newest: ImMessage[]): ImMessage[] {
  const seen = new Set(current.map((m) => String(m.id)));
  const added = newest.filter((m) => !seen.has(String(m.id)));
  return added.length ? [...current, ...added] : current;
}

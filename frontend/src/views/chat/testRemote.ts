// The chat over the page's own request door on the desktop connected to remote loopback backends
// whose sessions can end, shared by the tests of what the chat keeps when a server refuses it.
// A test file that uses it sets up the desktop's bridge first (vi.hoisted), so that the page's
// modules read their run mode as the desktop's.
import { expect, vi } from "vitest";
import { apiFetch, backendRequest, setAccessToken } from "../../service/backend";
import { resetConnectionForTests, setConnection } from "../../service/backend/connection";
import { loopbackFetch } from "../../service/testServer";
import { ChatController } from "./controller";
import { sse, startBackend, type Backend } from "./testBackend";
import { MemKV, chatDeps, until } from "./testController";

/** The token each remote's login issued to the page. */
export const TOKEN = "token-of-a";

let opened: { ctls: ChatController[]; servers: Backend[] } = { ctls: [], servers: [] };

/** Disposes the controllers and closes the servers of the test (afterEach). */
export async function closeRemotes(): Promise<void> {
  const { ctls, servers } = opened;
  opened = { ctls: [], servers: [] };
  ctls.forEach((c) => c.dispose());
  await Promise.all(servers.map((s) => s.close()));
  vi.unstubAllGlobals();
  localStorage.clear();
  resetConnectionForTests();
}

export interface Remote {
  b: Backend;
  /** `ended`: the server refuses the page's session; `held`: its next answer stays open until released. */
  state: { ended: boolean; refuseAfterMs: number; held: boolean };
  /** The page's session ends on the server. */
  end(): void;
  /** How many messages were posted to it. */
  chats(): number;
}

/**
 * A remote that lets in the page's token until `end()`: then POST /api/chat is refused with 401
 * (after `refuseAfterMs`, the refusal on its way meanwhile). Its answers while the session stands:
 * "好", or the stream of `answer` when given; with `held` set, the next one stays open until the
 * test releases it. `routes` adds to (or replaces) its routes.
 */
export async function startRemote(o: { answer?: string[]; routes?: Backend["routes"] } = {}): Promise<Remote> {
  const state = { ended: false, refuseAfterMs: 0, held: false };
  const b = await startBackend({
    "POST /api/chat": (_body, req) => {
      if (state.ended || req.headers.authorization !== `Bearer ${TOKEN}`)
        return { status: 401, stream: [state.refuseAfterMs, JSON.stringify({ detail: "Not authenticated" })] };
      const hold = state.held;
      state.held = false;
      return { stream: o.answer ?? [sse({ type: "text_delta", content: "好" }), sse({ type: "done" })], hold };
    },
    "POST /api/sessions/generate-title": { json: {} },
    "GET /api/health": { json: { status: "ok" } },
    ...o.routes,
  });
  opened.servers.push(b);
  const chats = () => b.hits.filter((h) => h.method === "POST" && h.path === "/api/chat").length;
  return { b, state, chats, end: () => void (state.ended = true) };
}

/** The page connects to `r` (a new connection) and its login's token is stored. */
export function connectTo(r: Remote): void {
  setConnection(r.b.base, "", true);
  setAccessToken(TOKEN, r.b.base);
}

/** The page starts on `r`, its requests carried by the program as the desktop's loopback requests are. */
export function pageOn(r: Remote): void {
  vi.stubGlobal("fetch", loopbackFetch);
  resetConnectionForTests();
  connectTo(r);
}

/**
 * The chat on `first`, its requests carried by the program as the desktop's loopback requests are;
 * `base()` follows the server the page is on (as the view's base does).
 */
export function chatOn(first: Remote, kv = new MemKV()) {
  pageOn(first);
  let base = first.b.base;
  const ctl = new ChatController(chatDeps([], { base: () => base, request: apiFetch, stream: backendRequest, storage: kv }));
  opened.ctls.push(ctl);
  /** The page moves to `r`; the view gives the service state again under the new connection. */
  const moveTo = (r: Remote) => {
    base = r.b.base;
    connectTo(r);
    ctl.setServiceRunning(true);
  };
  /** Sends `text` in the open conversation of `r` and waits for its answer. */
  const exchange = async (r: Remote, text: string) => {
    const before = r.chats();
    expect(ctl.submit(text)).toBe(true);
    await until(() => r.chats() > before && !Object.keys(ctl.get().streaming).length);
  };
  return { ctl, kv, moveTo, exchange };
}

/** The conversation of `withConversations` that holds two messages. */
export const C1 = "c1";

/**
 * A remote's routes with two conversations listed: c1 (a question and its answer) and c2 (empty),
 * their histories, busy marks and context; `routes` adds to them (a delete's answer, a login check).
 */
export const withConversations = (routes: Backend["routes"] = {}): Backend["routes"] => ({
  "GET /api/sessions": {
    json: { ready: true, sessions: [
      { id: C1, title: "要删的对话", lastMessage: "答", timestamp: 1_700_000_100, messageCount: 2 },
      { id: "c2", title: "另一个", lastMessage: "", timestamp: 1_700_000_000, messageCount: 0 },
    ] },
  },
  [`GET /api/sessions/${C1}/history`]: {
    json: { messages: [{ id: "u", role: "user", content: "问", timestamp: 1_700_000_000 }, { id: "a", role: "assistant", content: "答", timestamp: 1_700_000_001 }] },
  },
  "GET /api/sessions/c2/history": { json: { messages: [] } },
  "GET /api/chat/busy": { json: { busy_conversations: [] } },
  "GET /api/stats/tokens/context": { json: {} },
  ...routes,
});

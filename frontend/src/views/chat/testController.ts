// The chat controller against a real loopback backend, shared by the tests
// of its parts: memory storage, timers 100 times faster than the view's (all but the idle guard).
import { vi } from "vitest";
import { changeConnection, resetConnectionForTests } from "../../service/backend/connection";
import { ChatController, IDLE_MS, type ChatDeps } from "./controller";
import { startBackend, type Backend } from "./testBackend";
import type { Message } from "./types";

export class MemKV {
  map = new Map<string, string>();
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => void this.map.set(k, v);
  removeItem = (k: string) => void this.map.delete(k);
}

// Real sockets and timers on a shared machine: generous limits.
vi.setConfig({ testTimeout: 30_000 });

export const TEXTS: ChatDeps["texts"] = {
  busyOnOtherDevice: "BUSY", backendOnlineUpstreamHint: "ONLINE", backendServiceHint: "DOWN",
  errorAnswer: "错误：{{status}} {{body}}", requestFailed: "请求失败", connectionFailed: "连接失败：{{error}}",
  noReply: "⚠️ 未收到有效回复，请重试。", streamError: "**错误**：{{message}}",
  aborted: "（已中止）", notSentQuestion: "NOT SENT", agentSwitched: "Agent 切换到：{{name}}", newConversation: "新对话", untitled: "对话",
};
// Timers run 100 times faster than the view's: 3 s of recovery delay is 30 ms here. The idle
// guard keeps its length: it stands for a server silent for minutes, which the loopback backends
// never are; cut to 3 s, a loaded machine that held the page up before an answer's first piece
// tripped it, and the answer ended before the piece the case waited for.
export const SCALE = 100;
const scaled = (ms: number) => (ms === IDLE_MS ? ms : ms / SCALE);

let backend: Backend | null = null;
let ctl: ChatController | null = null;
// The controller's requests that have no answer yet.
let asking = 0;
const counted: typeof fetch = (url, init) => {
  asking++;
  return fetch(url, init).finally(() => asking--);
};

/** Disposes the controller and closes the backend once it answered what the controller asked (afterEach). */
export async function teardown(): Promise<void> {
  ctl?.dispose();
  ctl = null;
  // A connection closed under a request is an error the window's console reports.
  await until(() => asking === 0);
  await backend?.close();
  backend = null;
  resetConnectionForTests();
}

/** Closes the backend now (a refused connection); teardown then skips it. */
export async function closeBackend(): Promise<void> {
  await backend?.close();
  backend = null;
}

/** The controller's dependencies for tests: memory storage, fast timers, `logs` collecting its log lines. */
export function chatDeps(logs: string[], own: Pick<ChatDeps, "base" | "request" | "stream"> & Partial<ChatDeps>): ChatDeps {
  return {
    storage: new MemKV(),
    session: new MemKV(),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, scaled(ms)),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    frame: (fn) => void setTimeout(fn, 4),
    hidden: () => false,
    uuid: () => "client-me",
    log: (_l, m) => void logs.push(m),
    texts: TEXTS,
    ...own,
  };
}

export async function setup(routes: Backend["routes"] = {}, kv = new MemKV(), extra: Partial<ChatDeps> = {}) {
  backend = await startBackend({
    "GET /api/chat/busy": { json: { busy_conversations: [] } },
    "GET /api/stats/tokens/context": { json: { context_tokens: 1, context_limit: 10 } },
    "GET /api/sessions": { json: { ready: true, sessions: [] } },
    "POST /api/sessions/generate-title": { json: { title: "生成的标题" } },
    "GET /api/health": { json: { status: "ok" } },
    ...routes,
  });
  const b = backend;
  // The page joined to its local backend, unless a test connects elsewhere.
  changeConnection({ kind: "local" });
  const logs: string[] = [];
  const deps = chatDeps(logs, {
    base: () => b.base,
    request: async (url, init) => {
      const r = await counted(url, init);
      if (!r.ok) throw new Error(`HTTP ${r.status}: ${(await r.text()).slice(0, 200)}`);
      return r;
    },
    stream: (url, init) => counted(url, init),
    storage: kv,
    ...extra,
  });
  ctl = new ChatController(deps);
  return { ctl, b, kv, logs };
}

export const until = async (fn: () => unknown, ms = 15_000) => {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 5));
  }
};
export const last = (c: ChatController): Message => c.get().messages[c.get().messages.length - 1];
export const streamingDone = (c: ChatController) => Object.keys(c.get().streaming).length === 0;
export const hits = (b: Backend, key: string) => b.hits.filter((h) => `${h.method} ${h.path.split("?")[0]}` === key);

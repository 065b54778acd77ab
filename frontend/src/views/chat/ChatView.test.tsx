// @vitest-environment happy-dom
// The chat view lives outside the shell's per-connection mount, so it sorts what it holds by
// server itself. In a real React root over two loopback backends and the page's request wrapper:
// connected to A with A's conversation open, the page moves to B, then back to A.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, afterEach, beforeAll, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { resetConnectionForTests, setConnection } from "../../service/backend/connection";
import { loopbackFetch } from "../../service/testServer";
import { ChatView } from "./ChatView";
import { sse, startBackend, type Backend } from "./testBackend";
import { untilRendered } from "../../service/testWait";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const pageFetch = globalThis.fetch;
beforeAll(() => {
  setLanguage("zh");
  globalThis.fetch = loopbackFetch as typeof fetch;
});
afterAll(() => {
  globalThis.fetch = pageFetch;
});

/** Until `ok()` holds, the loopback answers meanwhile rendered inside act(). */
const until = (ok: () => unknown) => untilRendered(() => !!ok());

let root: Root | null = null;
const servers: Backend[] = [];
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  localStorage.clear();
  for (const s of servers.splice(0)) await s.close();
  await act(async () => resetConnectionForTests());
});

/** A server with one conversation of its own, its history and an answer. */
async function server(name: string, conv: string): Promise<Backend> {
  const s = await startBackend({
    "GET /api/sessions": { json: { ready: true, sessions: [{ id: conv, title: `${name} 的对话`, lastMessage: "", timestamp: 1_700_000_000, messageCount: 2 }] } },
    [`GET /api/sessions/${conv}/history`]: {
      json: { messages: [{ id: `${conv}-u`, role: "user", content: `${name} 的问题`, timestamp: 1_700_000_000 }, { id: `${conv}-a`, role: "assistant", content: `${name} 的回答`, timestamp: 1_700_000_001 }] },
    },
    "GET /api/chat/busy": { json: { busy_conversations: [] } },
    "GET /api/stats/tokens/context": { json: {} },
    "POST /api/chat": { stream: [sse({ type: "text_delta", content: `${name} 答` }), sse({ type: "done" })] },
  });
  servers.push(s);
  return s;
}

const view = (base: string) => (
  <ChatView serviceRunning endpointSummary={[]} endpointHealth={{}} apiBaseUrl={base} visible multiAgentEnabled={false} localDesktop={false} dataRoot="" />
);
const listed = () => [...document.querySelectorAll<HTMLElement>("[data-conv-id]")].map((e) => e.dataset.convId);
const openId = () => document.querySelector<HTMLElement>(".chat-conv.active")?.dataset.convId ?? null;
// The message list draws only rows in view, and a document without layout has none: whether
// messages are shown is told by the empty-conversation hint.
const noMessages = () => !!document.querySelector(".chat-empty");
const chatIds = (s: Backend) => s.hits.filter((h) => h.method === "POST" && h.path === "/api/chat").map((h) => (h.body as { conversation_id: string }).conversation_id);

/** The page moves to `s`: the store's new base and the connection change render together. */
const moveTo = (s: Backend) =>
  act(async () => {
    setConnection(s.base, "", true);
    root!.render(view(s.base));
  });

/** Servers A and B, each with a conversation of its own; the view mounted on A. */
async function viewOnA() {
  const a = await server("A", "a1");
  const b = await server("B", "b1");
  setConnection(a.base, "", true);
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(view(a.base)));
  return { a, b };
}

it("A → B → A: B's list replaces A's, A's open conversation closes, a send on B goes under B's id, back on A A's list returns", async () => {
  const { a, b } = await viewOnA();
  await until(() => openId() === "a1" && a.hits.some((h) => h.path === "/api/sessions/a1/history"));

  await moveTo(b);
  expect(listed()).not.toContain("a1");
  expect(openId()).toBeNull();
  expect(noMessages()).toBe(true);
  await until(() => openId() === "b1" && b.hits.some((h) => h.path === "/api/sessions/b1/history"));
  expect(listed()).toEqual(["b1"]);

  const box = document.querySelector<HTMLTextAreaElement>("[data-testid=chat-input]")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box, "B 上的问题");
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => document.querySelector<HTMLButtonElement>("[data-testid=chat-send]")!.click());
  await until(() => chatIds(b).length > 0 && !document.querySelector(".chat-dot-live"));
  expect(chatIds(b)).toEqual(["b1"]);
  expect(chatIds(a)).toEqual([]);

  await moveTo(a);
  await until(() => listed().includes("a1"));
  expect(listed()).toEqual(["a1"]);
});

it("text typed on A is not in the box on B, where a send posts nothing of it; back on A it is in the box again", async () => {
  const { a, b } = await viewOnA();
  await until(() => openId() === "a1");
  const box = () => document.querySelector<HTMLTextAreaElement>("[data-testid=chat-input]")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box(), "给 A 的话");
    box().dispatchEvent(new Event("input", { bubbles: true }));
  });

  await moveTo(b);
  await until(() => openId() === "b1");
  expect(box().value).toBe("");
  await act(async () => box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
  expect(chatIds(b)).toEqual([]);

  await moveTo(a);
  await until(() => openId() === "a1");
  expect(box().value).toBe("给 A 的话");
  expect(chatIds(a)).toEqual([]);
});

// An answer asked of server A while the page moves to server B: with two loopback backends and
// the page's own request wrapper, nothing of A's conversation (title, cancel, skip, insert,
// history polls) goes to B, and nothing B answers lands in A's conversation.
import { afterEach, describe, expect, it } from "vitest";
import { apiFetch, backendRequest } from "../../service/backend";
import { resetConnectionForTests, setConnection } from "../../service/backend/connection";
import { loadConversations, loadMessages, type KV } from "./cache";
import { ChatController } from "./controller";
import { sse, startBackend, type Backend } from "./testBackend";
import { MemKV, TEXTS, chatDeps, last, streamingDone, until } from "./testController";

let open: { ctl: ChatController; servers: Backend[] } | null = null;

afterEach(async () => {
  open?.ctl.dispose();
  await Promise.all((open?.servers ?? []).map((s) => s.close()));
  open = null;
  resetConnectionForTests();
});

// The page's requests go out as the web page's do: with the token its refresh gets first.
const everyRoute: Backend["routes"] = {
  "POST /api/auth/refresh": { json: { access_token: "token-of-the-page" } },
  "POST /api/sessions/generate-title": { json: { title: "B 的标题" } },
  "POST /api/chat/cancel": { json: {} },
  "POST /api/chat/skip": { json: {} },
  "POST /api/chat/insert": { json: {} },
  "GET /api/health": { json: { status: "ok" } },
  "GET /api/agents/sub-tasks": { json: [] },
};

/** A chat page on server A, with B ready to switch to; `sent` lists every request the chat made. */
async function onServerA(aRoutes: Backend["routes"], storage = new MemKV(), bRoutes: Backend["routes"] = {}) {
  const a = await startBackend({ ...everyRoute, "POST /api/sessions/generate-title": { json: { title: "A 的标题" } }, ...aRoutes });
  const b = await startBackend({ ...everyRoute, ...bRoutes });
  let base = a.base;
  resetConnectionForTests();
  setConnection(a.base, "");
  const sent: string[] = [];
  const logs: string[] = [];
  const deps = chatDeps(logs, {
    base: () => base,
    request: (url, init) => {
      sent.push(url);
      return apiFetch(url, init);
    },
    stream: (url, init) => {
      sent.push(url);
      return backendRequest(url, init);
    },
    storage,
  });
  const ctl = new ChatController(deps);
  open = { ctl, servers: [a, b] };
  /** The page connects to B (what the connect dialog does to the base and the connection). */
  const switchToB = () => {
    base = b.base;
    setConnection(b.base, "", true);
  };
  /** And back to A. */
  const switchToA = () => {
    base = a.base;
    setConnection(a.base, "", true);
  };
  const toB = () => sent.filter((u) => u.startsWith(b.base));
  return { ctl, a, b, sent, logs, switchToB, switchToA, toB, kv: storage };
}

// A conversation of the server left is closed and kept aside: read from where the page stores it.
const storedEntry = (kv: KV, id: string) => loadConversations(kv).find((c) => c.id === id);
const storedLast = (kv: KV, id: string) => loadMessages(kv, id).at(-1);

describe("an answer cut by a connection change", () => {
  it("ends as a stop where it was and asks no title of the new server", async () => {
    const { ctl, a, b, switchToB, toB, kv } = await onServerA({
      "POST /api/chat": { stream: [sse({ type: "text_delta", content: "A 的半句" })], hold: true },
    });
    ctl.newConversation();
    const id = ctl.get().activeId!;
    ctl.submit("A 的第一问");
    await until(() => last(ctl).content === "A 的半句");
    switchToB();
    // A's stream goes on after the switch.
    a.release(sse({ type: "text_delta", content: "，后半句" }));
    await until(() => streamingDone(ctl) && storedEntry(kv, id)?.status === "completed");
    expect(storedLast(kv, id)).toMatchObject({ content: "A 的半句", stopped: true });
    expect(toB()).toEqual([]);
    expect(b.hits).toEqual([]);
    expect(storedEntry(kv, id)).toMatchObject({ title: TEXTS.newConversation });
    expect(storedEntry(kv, id)?.titleGenerated).toBeFalsy();
  });

  it("stop, skip and insert on it after the switch send nothing to the new server", async () => {
    const { ctl, b, switchToB, toB, kv } = await onServerA({
      "POST /api/chat": { stream: [sse({ type: "heartbeat" })], hold: true },
    });
    ctl.newConversation();
    const id = ctl.get().activeId!;
    ctl.submit("长任务");
    await until(() => ctl.get().streaming[id] === true);
    switchToB();
    ctl.insert(id, "补充");
    ctl.skip(id);
    await ctl.stop(id);
    await until(() => streamingDone(ctl) && storedEntry(kv, id)?.status === "completed");
    expect(storedLast(kv, id)).toMatchObject({ content: TEXTS.aborted, stopped: true });
    expect(toB()).toEqual([]);
    expect(b.hits).toEqual([]);
  });

  it("history polls of a broken answer stop at the switch; B's history never fills A's answer", async () => {
    let switchToB = () => {};
    const env = await onServerA({
      // The stream ends without "done": the page polls the history for the rest.
      "POST /api/chat": { stream: [sse({ type: "text_delta", content: "半" })] },
    });
    switchToB = env.switchToB;
    const { ctl, a, b, logs, toB, kv } = env;
    ctl.newConversation();
    const id = ctl.get().activeId!;
    // The page moves to B while A answers the first poll.
    a.routes[`GET /api/sessions/${id}/history`] = () => {
      switchToB();
      return { json: { messages: [{ id: "a", role: "assistant", content: "A 的完整回答", timestamp: Date.now() / 1000 + 60 }] } };
    };
    b.routes[`GET /api/sessions/${id}/history`] = { json: { messages: [{ id: "b", role: "assistant", content: "B 的另一段很长的回答", timestamp: Date.now() / 1000 + 60 }] } };
    ctl.submit("问题");
    await until(() => logs.includes("SSE recovery stopped: the page changed connection") || toB().length > 0);
    expect(a.hits.filter((h) => h.path.endsWith("/history"))).toHaveLength(1);
    expect(toB()).toEqual([]);
    expect(b.hits).toEqual([]);
    expect(storedLast(kv, id)?.content).toBe("半");
  });

  it("an organisation command's polls stop at the switch and ask nothing of the new server", async () => {
    const env = await onServerA({
      "POST /api/orgs/o1/command": { json: { command_id: "c1" } },
    });
    const { ctl, a, b, toB, switchToB, kv } = env;
    // The page moves to B while A answers the first poll.
    a.routes["GET /api/orgs/o1/commands/c1"] = () => {
      switchToB();
      return { json: { status: "running" } };
    };
    b.routes["GET /api/orgs/o1/commands/c1"] = { json: { status: "done", result: { result: "B 的结果" } } };
    ctl.multiAgent = true;
    ctl.setOrgs([{ id: "o1", name: "研发部" }]);
    ctl.newConversation();
    const id = ctl.get().activeId!;
    expect(ctl.submit("@org:研发部 开会")).toBe(true);
    await until(() => a.hits.some((h) => h.path === "/api/orgs/o1/commands/c1"));
    await until(() => !ctl.get().orgRunning || toB().length > 0);
    expect(toB()).toEqual([]);
    expect(b.hits).toEqual([]);
    expect(storedLast(kv, id)).toMatchObject({ role: "assistant", content: TEXTS.aborted });
  });
});

describe("a conversation of another server", () => {
  // What the page asks about one conversation; made on A or on B, the page now on B.
  const actions: Array<[string, (ctl: ChatController, id: string) => void]> = [
    ["opening it", (ctl, id) => ctl.open(id)],
    ["another client's message on it", (ctl, id) => {
      ctl.open(id);
      ctl.handleWs("chat:message_update", { conversation_id: id, client_id: "other", last_message_preview: "新消息" });
    }],
    ["deleting it", (ctl, id) => ctl.deleteConversation(id)],
  ];
  const cases = actions.flatMap(([name, act]) => [
    [`A's conversation, the page on B: ${name} asks B nothing`, act, "A"],
    [`B's own conversation: ${name} asks B`, act, "B"],
  ] as Array<[string, (ctl: ChatController, id: string) => void, "A" | "B"]>);
  it.each(cases)("%s", async (_n, act, owner) => {
    const { ctl, b, sent, switchToB } = await onServerA({});
    b.routes["GET /api/sessions"] = { json: { ready: true, sessions: [] } };
    ctl.newConversation();
    const idA = ctl.get().activeId!;
    switchToB();
    ctl.newConversation();
    const idB = ctl.get().activeId!;
    ctl.setServiceRunning(true);
    ctl.newConversation(); // neither is open
    const id = owner === "A" ? idA : idB;
    act(ctl, id);
    const aboutIt = sent.filter((u) => u.startsWith(b.base) && u.includes(`/api/sessions/${id}`));
    if (owner === "A") expect(aboutIt).toEqual([]);
    else expect(aboutIt.length).toBeGreaterThan(0);
  });
});

describe("what B says of a conversation of A's", () => {
  // B's list or B's events name a conversation id recorded for A: A's entry and copy stay as they are, B shows none.
  const cases: Array<[string, (ctl: ChatController, id: string, b: Backend) => Promise<void>]> = [
    ["B lists it", async (ctl, id, b) => {
      b.routes["GET /api/sessions"] = { json: { ready: true, sessions: [{ id, title: "B 的标题", lastMessage: "B 的话", messageCount: 9 }, { id: "b9", title: "B 自己的" }] } };
      ctl.setServiceRunning(true);
      await until(() => ctl.get().conversations.some((c) => c.id === "b9"));
    }],
    ["B retitles it", async (ctl, id) => ctl.handleWs("chat:title_update", { conversation_id: id, title: "B 的标题" })],
    ["another client of B writes in it", async (ctl, id) => ctl.handleWs("chat:message_update", { conversation_id: id, client_id: "other", last_message_preview: "B 的话" })],
    ["B deletes it", async (ctl, id) => ctl.handleWs("chat:conversation_deleted", { conversation_id: id })],
  ];
  it.each(cases)("%s", async (_n, act) => {
    const { ctl, b, switchToB, switchToA, kv } = await onServerA({}, new MemKV(), {
      "GET /api/sessions": { json: { ready: true, sessions: [] } }, "GET /api/chat/busy": { json: { busy_conversations: [] } },
    });
    ctl.newConversation();
    const id = ctl.get().activeId!;
    ctl.rename(id, "A 的标题");
    ctl.note("A 的笔记");
    ctl.flushCache();
    const before = { entry: storedEntry(kv, id), copy: kv.getItem(`chat_msgs_${id}`) };
    switchToB();
    await act(ctl, id, b);
    expect(ctl.get().conversations.map((c) => c.id)).not.toContain(id);
    expect(loadConversations(kv).filter((c) => c.id === id)).toEqual([before.entry]);
    expect(kv.getItem(`chat_msgs_${id}`)).toBe(before.copy);
    switchToA();
    expect(ctl.get().conversations.map((c) => c.id)).toContain(id);
  });
});

describe("the conversation list across A → B → A", () => {
  const listed = (id: string, title: string) => ({ id, title, lastMessage: `${title}的最后一句`, timestamp: 1_700_000_000, messageCount: 2 });
  const history = (q: string, a: string) => ({
    json: { messages: [{ id: `${q}-u`, role: "user", content: q, timestamp: 1_700_000_000 }, { id: `${q}-a`, role: "assistant", content: a, timestamp: 1_700_000_001 }] },
  });
  const chatOn = (text: string) => ({ stream: [sse({ type: "text_delta", content: text }), sse({ type: "done" })] });
  /** A server's routes: its list, one conversation's history and its answer. */
  const server = (name: string, sessions: ReturnType<typeof listed>[], epoch?: string): Backend["routes"] => ({
    "GET /api/sessions": { json: { ready: true, sessions, ...(epoch ? { data_epoch: epoch } : {}) } },
    "GET /api/chat/busy": { json: { busy_conversations: [] } },
    "GET /api/stats/tokens/context": { json: { context_tokens: 1, context_limit: 10 } },
    ...Object.fromEntries(sessions.map((s) => [`GET /api/sessions/${s.id}/history`, history(`${name} 的问题`, `${name} 的回答`)])),
    "POST /api/chat": chatOn(`${name} 的新回答`),
  });
  /** An entry kept from before conversations recorded their server. */
  const oldEntry = { id: "old-1", title: "旧对话", lastMessage: "", timestamp: 1, messageCount: 0, status: "idle" };
  const ids = (ctl: ChatController) => ctl.get().conversations.map((c) => c.id).sort();
  const chatIds = (b: Backend) => b.hits.filter((h) => h.method === "POST" && h.path === "/api/chat").map((h) => (h.body as { conversation_id: string }).conversation_id);

  // B lists nothing (its list still replaces A's), or a conversation of its own; with or without data epochs.
  const cases: Array<[string, ReturnType<typeof listed>[], [string, string] | null]> = [
    ["B lists no conversation", [], null],
    ["B lists one of its own", [listed("b1", "B 的对话")], null],
    ["each server has a data epoch of its own", [listed("b1", "B 的对话")], ["ea", "eb"]],
  ];
  it.each(cases)("%s: B shows only B's, A's open conversation closes, a send on B carries no id of A, A's return", async (_n, bSessions, epochs) => {
    const kv = new MemKV();
    kv.setItem("chat_conversations", JSON.stringify([oldEntry]));
    const { ctl, a, b, switchToB, switchToA } = await onServerA(server("A", [listed("a1", "A 的对话")], epochs?.[0]), kv, server("B", bSessions, epochs?.[1]));
    ctl.setServiceRunning(true);
    await until(() => ctl.get().activeId === "a1" && ctl.get().messages.length === 2);
    const aCopy = kv.getItem("chat_msgs_a1");
    expect(ids(ctl)).toEqual(["a1", "old-1"]);

    switchToB();
    // The view passes the service state again after every connection change.
    ctl.setServiceRunning(true);
    expect(ids(ctl)).not.toContain("a1");
    expect(ctl.get().activeId).not.toBe("a1");
    expect(ctl.get().messages.map((m) => m.content)).not.toContain("A 的回答");
    await until(() => b.hits.some((h) => h.path.startsWith("/api/sessions?")));
    if (bSessions.length) await until(() => ctl.get().activeId === "b1" && ctl.get().messages.length === 2);
    expect(ids(ctl)).toEqual([...bSessions.map((s) => s.id), "old-1"].sort());

    expect(ctl.submit("B 上的问题")).toBe(true);
    await until(() => streamingDone(ctl) && last(ctl).content === "B 的新回答");
    const sentOnB = chatIds(b);
    expect(sentOnB).toHaveLength(1);
    expect(sentOnB[0]).not.toBe("a1");
    if (bSessions.length) expect(sentOnB[0]).toBe("b1");
    expect(chatIds(a)).toEqual([]);
    expect(kv.getItem("chat_msgs_a1")).toBe(aCopy);
    const onB = ctl.get().activeId!;

    switchToA();
    ctl.setServiceRunning(true);
    await until(() => ids(ctl).includes("a1"));
    expect(ids(ctl)).toEqual(["a1", "old-1"]);
    expect(ctl.get().activeId).not.toBe(onB);
    ctl.open("a1");
    expect(ctl.get().messages.map((m) => m.content)).toEqual(["A 的问题", "A 的回答"]);
    expect(kv.getItem("chat_msgs_a1")).toBe(aCopy);
  });

  it("an answer on A in flight at the switch: its conversation closes on B and comes back on A with the question and the cut answer", async () => {
    const kv = new MemKV();
    const { ctl, b, switchToB, switchToA } = await onServerA(
      { ...server("A", []), "POST /api/chat": { stream: [sse({ type: "text_delta", content: "A 的半句" })], hold: true } },
      kv,
      server("B", []),
    );
    ctl.setServiceRunning(true);
    ctl.newConversation();
    const id = ctl.get().activeId!;
    ctl.submit("A 的长问题");
    await until(() => last(ctl).content === "A 的半句");
    switchToB();
    ctl.setServiceRunning(true);
    expect(ctl.get().activeId).toBeNull();
    expect(ctl.get().messages).toEqual([]);
    expect(ids(ctl)).toEqual([]);
    await until(() => streamingDone(ctl));
    expect(chatIds(b)).toEqual([]);

    switchToA();
    ctl.setServiceRunning(true);
    expect(ids(ctl)).toEqual([id]);
    expect(ctl.get().conversations[0].status).toBe("completed");
    ctl.open(id);
    expect(ctl.get().messages.map((m) => [m.role, m.content])).toEqual([["user", "A 的长问题"], ["assistant", "A 的半句"]]);
  });
});

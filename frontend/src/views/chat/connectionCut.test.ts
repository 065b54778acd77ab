// An answer asked of server A while the page moves to server B: with two loopback backends and
// the page's own request wrapper, nothing of A's conversation (title, cancel, skip, insert,
// history polls) goes to B, and nothing B answers lands in A's conversation.
import { afterEach, describe, expect, it } from "vitest";
import { apiFetch, backendRequest } from "../../service/backend";
import { resetConnectionForTests, setConnection } from "../../service/backend/connection";
import { ChatController } from "./controller";
import { sse, startBackend, type Backend } from "./testBackend";
import { TEXTS, chatDeps, last, streamingDone, until } from "./testController";

let open: { ctl: ChatController; servers: Backend[] } | null = null;

afterEach(async () => {
  open?.ctl.dispose();
  await Promise.all((open?.servers ?? []).map((s) => s.close()));
  open = null;
  resetConnectionForTests();
});

const everyRoute: Backend["routes"] = {
  "POST /api/sessions/generate-title": { json: { title: "B 的标题" } },
  "POST /api/chat/cancel": { json: {} },
  "POST /api/chat/skip": { json: {} },
  "POST /api/chat/insert": { json: {} },
  "GET /api/health": { json: { status: "ok" } },
  "GET /api/agents/sub-tasks": { json: [] },
};

/** A chat page on server A, with B ready to switch to; `sent` lists every request the chat made. */
async function onServerA(aRoutes: Backend["routes"]) {
  const a = await startBackend({ ...everyRoute, "POST /api/sessions/generate-title": { json: { title: "A 的标题" } }, ...aRoutes });
  const b = await startBackend({ ...everyRoute });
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
  });
  const ctl = new ChatController(deps);
  open = { ctl, servers: [a, b] };
  /** The page connects to B (what the connect dialog does to the base and the connection). */
  const switchToB = () => {
    base = b.base;
    setConnection(b.base, "", true);
  };
  const toB = () => sent.filter((u) => u.startsWith(b.base));
  return { ctl, a, b, sent, logs, switchToB, toB };
}

describe("an answer cut by a connection change", () => {
  it("ends as a stop where it was and asks no title of the new server", async () => {
    const { ctl, a, b, switchToB, toB } = await onServerA({
      "POST /api/chat": { stream: [sse({ type: "text_delta", content: "A 的半句" })], hold: true },
    });
    ctl.newConversation();
    const id = ctl.get().activeId!;
    ctl.submit("A 的第一问");
    await until(() => last(ctl).content === "A 的半句");
    switchToB();
    // A's stream goes on after the switch.
    a.release(sse({ type: "text_delta", content: "，后半句" }));
    await until(() => streamingDone(ctl) && ctl.get().conversations.find((c) => c.id === id)?.status === "completed");
    expect(last(ctl)).toMatchObject({ content: "A 的半句", stopped: true, streaming: false });
    expect(toB()).toEqual([]);
    expect(b.hits).toEqual([]);
    expect(ctl.get().conversations.find((c) => c.id === id)).toMatchObject({ title: TEXTS.newConversation });
    expect(ctl.get().conversations.find((c) => c.id === id)?.titleGenerated).toBeFalsy();
  });

  it("stop, skip and insert on it after the switch send nothing to the new server", async () => {
    const { ctl, b, switchToB, toB } = await onServerA({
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
    await until(() => streamingDone(ctl) && ctl.get().conversations.find((c) => c.id === id)?.status === "completed");
    expect(last(ctl)).toMatchObject({ content: TEXTS.aborted, stopped: true });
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
    const { ctl, a, b, logs, toB } = env;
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
    expect(last(ctl).content).toBe("半");
  });

  it("an organisation command's polls stop at the switch and ask nothing of the new server", async () => {
    const env = await onServerA({
      "POST /api/orgs/o1/command": { json: { command_id: "c1" } },
    });
    const { ctl, a, b, toB, switchToB } = env;
    // The page moves to B while A answers the first poll.
    a.routes["GET /api/orgs/o1/commands/c1"] = () => {
      switchToB();
      return { json: { status: "running" } };
    };
    b.routes["GET /api/orgs/o1/commands/c1"] = { json: { status: "done", result: { result: "B 的结果" } } };
    ctl.multiAgent = true;
    ctl.setOrgs([{ id: "o1", name: "研发部" }]);
    ctl.newConversation();
    expect(ctl.submit("@org:研发部 开会")).toBe(true);
    await until(() => a.hits.some((h) => h.path === "/api/orgs/o1/commands/c1"));
    await until(() => !ctl.get().orgRunning || toB().length > 0);
    expect(toB()).toEqual([]);
    expect(b.hits).toEqual([]);
    expect(last(ctl)).toMatchObject({ role: "assistant", content: TEXTS.aborted, streaming: false });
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

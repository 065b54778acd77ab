// The organisation editor and console against a real loopback server: save
// conflicts, runtime changes, the connection a draft was read under, and
// console histories shared by two windows.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startServer, type TestServer } from "../../service/testServer";
import { resetConnectionForTests, setConnection } from "../../service/backend/connection";
import { orgApi } from "./api";
import { makeRequest } from "./OrgEditorHost";
import { OrgEditor } from "./editor";
import { ConsoleSession, longRunningText, CommandRun } from "./console";

type Json = Record<string, unknown>;
const clone = <T,>(v: T): T => JSON.parse(JSON.stringify(v));

const node = (id: string, extra: Json = {}) => ({ id, role_title: id.toUpperCase(), position: { x: id === "a" ? 0 : 400, y: 0 }, status: "idle", ...extra });

/** A backend holding one organisation "o1", answering its routes as the server does. */
async function orgBackend() {
  let held: Json = { id: "o1", name: "Acme", status: "active", nodes: [node("a"), node("b")], edges: [{ id: "e1", source: "a", target: "b" }] };
  const puts: Json[] = [];
  const srv = await startServer({
    "GET /api/orgs": () => ({ json: [{ id: "o1", name: held.name, status: held.status, node_count: (held.nodes as unknown[]).length }] }),
    "GET /api/orgs/templates": () => ({ json: [] }),
    "GET /api/orgs/o1": () => ({ json: held }),
    "PUT /api/orgs/o1": (_r, body) => {
      const b = JSON.parse(body) as Json;
      puts.push(b);
      held = { ...held, ...b };
      return { json: held };
    },
    "DELETE /api/orgs/o1": () => ({ json: { status: "deleted" } }),
    "POST /api/orgs/o1/start": () => ({ json: { status: "active" } }),
  });
  const toasts: string[] = [];
  const ed = new OrgEditor({
    api: orgApi(makeRequest(srv.base)),
    success: (s) => toasts.push(`ok:${s}`),
    error: (s) => toasts.push(`err:${s}`),
    confirm: async () => true,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as never),
    exportPackage: async (f) => f,
  });
  return {
    srv,
    ed,
    puts,
    toasts,
    /** Another window or the running organisation changes what the backend holds. */
    change: (f: (o: Json) => Json) => (held = f(clone(held))),
    held: () => held,
  };
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("saving an organisation", () => {
  let b: Awaited<ReturnType<typeof orgBackend>>;
  beforeEach(async () => {
    resetConnectionForTests();
    b = await orgBackend();
    await b.ed.open("o1");
  });
  afterEach(async () => {
    await b.srv.close();
    resetConnectionForTests();
  });

  it("in live mode node statuses change the copy, yet selecting nodes sends no PUT", async () => {
    b.ed.patchNode("a", { status: "busy" });
    b.ed.patchNode("b", { status: "error" });
    for (const id of ["a", "b", "a"]) b.ed.select({ kind: "node", id });
    await wait(400);
    await b.ed.saver.idle();
    expect(b.puts).toEqual([]);
  });

  it("a saved body never carries the nodes' runtime status", async () => {
    b.ed.patchNode("a", { status: "busy", role_goal: "grow" });
    await b.ed.saveNow();
    expect(b.puts).toHaveLength(1);
    const nodes = b.puts[0].nodes as Json[];
    expect(nodes.map((n) => [n.id, n.role_goal, "status" in n, "current_task" in n])).toEqual([
      ["a", "grow", false, false],
      ["b", "", false, false],
    ]);
  });

  // What the running organisation does by itself is no conflict: the edit is saved and keeps its changes.
  const runtime: Array<[string, (o: Json) => Json, string[]]> = [
    ["node statuses and current tasks", (o) => ({ ...o, nodes: (o.nodes as Json[]).map((n) => ({ ...n, status: "busy", current_task: "x" })) }), ["a", "b"]],
    ["a clone it added", (o) => ({ ...o, nodes: [...(o.nodes as Json[]), node("a_c1", { is_clone: true, clone_source: "a" })], edges: [...(o.edges as Json[]), { id: "e_c1", source: "a", target: "a_c1" }] }), ["a", "b", "a_c1"]],
    ["an ephemeral node it added", (o) => ({ ...o, nodes: [...(o.nodes as Json[]), node("tmp", { ephemeral: true })] }), ["a", "b", "tmp"]],
  ];
  it.each(runtime)("%s: saved without a conflict, nothing of it lost", async (_n, change, ids) => {
    b.change(change);
    b.ed.patchOrg({ name: "Acme 2" });
    await b.ed.saveNow();
    expect(b.toasts).toEqual(["ok:保存成功"]);
    expect(b.puts.map((p) => [p.name, (p.nodes as Json[]).map((n) => n.id)])).toEqual([["Acme 2", ids]]);
    expect(b.ed.state.org!.nodes.map((n) => n.id)).toEqual(ids);
    expect(b.ed.state.conflict).toBeNull();
  });

  it("a real conflict keeps the edit on screen; saving over it or reloading is the user's choice", async () => {
    b.change((o) => ({ ...o, description: "from the other window" }));
    b.ed.patchOrg({ name: "Mine" });
    await b.ed.saveNow();
    expect(b.puts).toEqual([]);
    expect(b.ed.state.org!.name).toBe("Mine");
    expect(b.ed.state.conflict?.description).toBe("from the other window");
    expect(b.toasts.at(-1)).toMatch(/^err:组织已在别处被修改/);
    // A quiet save meanwhile does not write over the other window either.
    b.ed.select({ kind: "node", id: "a" });
    await wait(400);
    await b.ed.saver.idle();
    expect(b.puts).toEqual([]);
    expect(b.ed.state.org!.name).toBe("Mine");

    await b.ed.resolveConflict("overwrite");
    expect(b.puts.map((p) => [p.name, p.description])).toEqual([["Mine", ""]]);
    expect(b.ed.state.conflict).toBeNull();
  });

  it("reloading after a conflict shows what the backend holds", async () => {
    b.change((o) => ({ ...o, description: "from the other window" }));
    b.ed.patchOrg({ name: "Mine" });
    await b.ed.saveNow();
    await b.ed.resolveConflict("reload");
    expect(b.puts).toEqual([]);
    expect([b.ed.state.org!.name, b.ed.state.org!.description, b.ed.state.conflict]).toEqual(["Acme", "from the other window", null]);
  });

  // Read under one connection, the page then connected elsewhere: nothing is sent.
  const actions: Array<[string, (ed: OrgEditor) => Promise<unknown>, string]> = [
    ["a save", (ed) => (ed.patchOrg({ name: "Mine" }), ed.saveNow()), "PUT /api/orgs/o1"],
    ["a quiet save", async (ed) => (ed.patchOrg({ name: "Mine" }), ed.scheduleSave(), await wait(400), ed.saver.idle()), "PUT /api/orgs/o1"],
    ["start", (ed) => ed.start(), "POST /api/orgs/o1/start"],
    ["delete from the list", async (ed) => (await ed.loadLists(), setConnection("http://127.0.0.1:1", "", true), ed.remove("o1")), "DELETE /api/orgs/o1"],
  ];
  it.each(actions)("%s of an organisation read under another connection is refused", async (_n, act, route) => {
    setConnection("http://127.0.0.1:1", "", true);
    await act(b.ed);
    expect(b.srv.hits).not.toContain(route);
    expect(b.toasts).toContain("err:这些内容读取自另一个连接，当前所连接的服务已更改。为免写到别的服务，未保存任何内容。请重新读取后再保存。");
  });
});

/** A backend's stored conversations, with append and replace as the sessions route has them. */
async function sessionBackend(opts: { historyAnswer?: (msgs: Json[]) => Json } = {}) {
  const convs = new Map<string, Json[]>();
  let n = 0;
  const srv: TestServer = await startServer({});
  const conv = "org_o";
  convs.set(conv, [{ role: "user", content: "earlier" }]);
  srv.routes[`GET /api/sessions/${conv}/history`] = () => ({ json: (opts.historyAnswer ?? ((m) => ({ messages: m })))(convs.get(conv) ?? []) });
  srv.routes[`POST /api/sessions/${conv}/messages`] = (_r, body) => {
    const b = JSON.parse(body) as { messages: Json[]; replace?: boolean };
    convs.set(conv, b.replace ? b.messages : [...(convs.get(conv) ?? []), ...b.messages]);
    return { json: { status: "ok" } };
  };
  srv.routes["POST /api/orgs/o/command"] = (_r, body) => ({ json: { result: `done: ${(JSON.parse(body) as Json).content} #${++n}` } });
  const api = orgApi(makeRequest(srv.base));
  const session = () =>
    new ConsoleSession(conv, null, {
      history: (c) => api.history(c),
      store: (c, m, replace) => api.storeHistory(c, m, replace),
      clear: (c) => api.clearHistory(c),
      post: (c, target) => api.command("o", c, target),
      poll: (id) => api.commandStatus("o", id),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as never),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      now: () => Date.now(),
      thinking: "思考中...",
    });
  return { srv, session, stored: () => (convs.get(conv) ?? []).map((m) => m.content) };
}

describe("the console history", () => {
  beforeEach(() => resetConnectionForTests());
  afterEach(() => resetConnectionForTests());

  it("two windows on one conversation never drop each other's messages", async () => {
    const b = await sessionBackend();
    try {
      const one = b.session();
      const two = b.session();
      await Promise.all([one.load(), two.load()]);
      await one.send("from one");
      await wait(300);
      await two.send("from two");
      await wait(300);
      await one.send("one again");
      await vi.waitFor(() => expect(b.stored().sort()).toEqual(["done: from one #1", "done: from two #2", "done: one again #3", "earlier", "from one", "from two", "one again"]), { timeout: 10_000 });
    } finally {
      await b.srv.close();
    }
  });

  // An answer of 200 that holds no history is no read of it: what is stored stays.
  const noHistory: Array<[string, Json]> = [
    ["an empty object", {}],
    ["messages null", { messages: null }],
    ["messages not a list", { messages: "none" }],
  ];
  it.each(noHistory)("a history answer of %s rewrites nothing", async (_n, answer) => {
    const b = await sessionBackend({ historyAnswer: () => answer });
    try {
      const s = b.session();
      await s.load();
      await s.send("go");
      await vi.waitFor(() => expect(b.stored()).toEqual(["earlier", "go", "done: go #1"]), { timeout: 10_000 });
    } finally {
      await b.srv.close();
    }
  });

  it("a session of a connection that is gone neither sends nor stores", async () => {
    const b = await sessionBackend();
    try {
      const s = b.session();
      await s.load();
      setConnection("http://127.0.0.1:1", "", true);
      expect(await s.send("go")).toBe(false);
      await wait(300);
      expect(b.srv.hits.filter((h) => h.startsWith("POST"))).toEqual([]);
      expect(s.state.messages.at(-1)).toMatchObject({ role: "system", content: expect.stringContaining("另一个连接") });
    } finally {
      await b.srv.close();
    }
  });
});

describe("a long command", () => {
  it("repeats the long-running note after every 60 s without news", async () => {
    let now = 0;
    const ticks: Array<() => void> = [];
    const texts: string[] = [];
    const r = new CommandRun(
      {
        post: async () => ({ command_id: "c1" }),
        poll: async () => ({ status: "running" }),
        setInterval: (fn) => ticks.push(fn),
        clearInterval: () => {},
        now: () => now,
      },
      (t) => texts.push(t),
    );
    await r.start("go", null);
    const step = async (to: number) => {
      for (; now < to; ) {
        now += 5000;
        ticks.forEach((f) => f());
        await Promise.resolve();
        await Promise.resolve();
      }
    };
    await step(60_000);
    expect(texts.at(-1)!.split(longRunningText()).length - 1).toBe(1);
    await step(120_000);
    expect(texts.at(-1)!.split(longRunningText()).length - 1).toBe(2);
    r.event("org:node_status", { node_id: "ceo", status: "busy" });
    await step(175_000);
    expect(texts.at(-1)!.split(longRunningText()).length - 1).toBe(2);
    await step(185_000);
    expect(texts.at(-1)!.split(longRunningText()).length - 1).toBe(3);
  });
});

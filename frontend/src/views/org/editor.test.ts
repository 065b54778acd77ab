import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { OrgApi } from "./api";
import { OrgEditor } from "./editor";
import { normalizeOrg, Organization } from "./graph";

function backend(initial: Organization) {
  let held = initial;
  const puts: Array<Record<string, unknown>> = [];
  const api = {
    list: async () => [{ id: held.id, name: held.name, status: held.status, node_count: held.nodes.length }],
    templates: async () => [],
    get: async () => normalizeOrg(JSON.parse(JSON.stringify(held))),
    save: async (_: string, body: Record<string, unknown>) => {
      puts.push(body);
      held = normalizeOrg({ ...held, ...body });
    },
    start: async () => ({}),
    reset: async () => normalizeOrg({ ...held, status: "dormant" }),
  } as unknown as OrgApi;
  return { api, puts };
}

describe("organisation editor", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const make = (org: Organization, confirm = true) => {
    const b = backend(org);
    const toasts: string[] = [];
    const ed = new OrgEditor({
      api: b.api,
      success: (s) => toasts.push(`ok:${s}`),
      error: (s) => toasts.push(`err:${s}`),
      confirm: async () => confirm,
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as never),
      exportPackage: async (f) => f,
    });
    return { ed, toasts, ...b };
  };

  const twoNodes = normalizeOrg({
    id: "o1",
    name: "Acme",
    nodes: [
      { id: "a", position: { x: 0, y: 0 } },
      { id: "b", position: { x: 0, y: 300 } },
    ],
    edges: [{ id: "e", source: "a", target: "b" }],
  });

  it("selecting nodes again and again without changes sends no PUT", async () => {
    const { ed, puts } = make(twoNodes);
    await ed.open("o1");
    for (const id of ["a", "b", "a", "b"]) {
      ed.select({ kind: "node", id });
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(puts).toHaveLength(0);
  });

  it("a connection is saved quietly 300 ms later with the new edge", async () => {
    const { ed, puts } = make(twoNodes);
    await ed.open("o1");
    ed.connect("b", "a");
    await vi.advanceTimersByTimeAsync(300);
    expect(puts).toHaveLength(1);
    const edges = (puts[0].edges as Array<{ source: string; target: string; edge_type: string }>).map((e) => [e.source, e.target, e.edge_type]);
    expect(edges).toEqual([["a", "b", "hierarchy"], ["b", "a", "hierarchy"]]);
  });

  it("opening an organisation whose nodes overlap lays them out", async () => {
    const { ed } = make(normalizeOrg({ id: "o1", nodes: [{ id: "a" }, { id: "b" }], edges: [{ id: "e", source: "a", target: "b" }] }));
    await ed.open("o1");
    expect(ed.state.org!.nodes.map((n) => n.position)).toEqual([{ x: 0, y: 0 }, { x: 0, y: 180 }]);
  });

  it("the add form needs a role title and places the node", async () => {
    const { ed } = make(twoNodes);
    await ed.open("o1");
    expect(ed.addNodeByForm("  ", "")).toBe("请填写角色名称");
    expect(ed.addNodeByForm(" CTO ", "技术部")).toBeNull();
    const n = ed.state.org!.nodes.at(-1)!;
    expect(n).toMatchObject({ role_title: "CTO", department: "技术部", position: { x: 250, y: 200 }, timeout_s: 300 });
  });

  it("pasting twice gives two nodes offset from the copy, each with its own id", async () => {
    const { ed } = make(twoNodes);
    await ed.open("o1");
    ed.copyNode("a");
    ed.paste();
    ed.paste();
    const pasted = ed.state.org!.nodes.slice(2);
    expect(pasted.map((n) => n.position)).toEqual([{ x: 60, y: 60 }, { x: 60, y: 60 }]);
    expect(new Set(pasted.map((n) => n.id)).size).toBe(2);
  });

  it("start toasts the mode's text and marks the organisation active", async () => {
    const { ed, toasts } = make(twoNodes);
    await ed.open("o1");
    await ed.start();
    expect(ed.state.org!.status).toBe("active");
    expect(toasts).toContain("ok:组织已启动（命令模式）——可通过聊天或命令面板下达任务");
  });

  it("a declined reset does nothing", async () => {
    const { ed, toasts } = make(twoNodes, false);
    await ed.open("o1");
    expect(await ed.reset()).toBe(false);
    expect(toasts).toEqual([]);
  });

  it.each([
    ["blank", (ed: OrgEditor) => ed.createBlank()],
    ["from a template", (ed: OrgEditor) => ed.createFromTemplate("startup")],
  ])("a failed creation (%s) shows its error", async (_n, create) => {
    const { ed, toasts, api } = make(twoNodes);
    Object.assign(api, {
      createBlank: async () => Promise.reject(new Error("HTTP 500: disk full")),
      createFromTemplate: async () => Promise.reject(new Error("HTTP 404: template not found")),
    });
    await create(ed);
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatch(/^err:HTTP (500: disk full|404: template not found)$/);
  });

  it("two quick clicks in the list open the last one clicked", async () => {
    const { ed, api } = make(twoNodes);
    const slow = { ...twoNodes, id: "slow", name: "Slow" };
    const fast = { ...twoNodes, id: "fast", name: "Fast" };
    Object.assign(api, {
      get: (id: string) => new Promise((r) => setTimeout(() => r(id === "slow" ? slow : fast), id === "slow" ? 500 : 10)),
    });
    const a = ed.open("slow");
    const b = ed.open("fast");
    await vi.advanceTimersByTimeAsync(600);
    await Promise.all([a, b]);
    expect(ed.state.org!.id).toBe("fast");
  });

  it("reset drops a pending quiet save, so the copy from before the reset is not put back", async () => {
    const { ed, puts } = make(twoNodes);
    await ed.open("o1");
    ed.patchOrg({ name: "before reset" });
    ed.scheduleSave();
    expect(await ed.reset()).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(puts).toEqual([]);
    expect(ed.state.org!.name).toBe("Acme");
  });
});

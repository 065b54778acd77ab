import { describe, expect, it } from "vitest";
import {
  autoLayout,
  clampNodeField,
  defaultEdge,
  defaultNode,
  exportFileName,
  hasOverlap,
  normalizeOrg,
  OrgNode,
  pastedNode,
  placeNewNode,
  removeNode,
  reverseEdge,
  savedBody,
  suggestTools,
} from "./graph";

const node = (id: string, x = 0, y = 0, extra: Partial<OrgNode> = {}) => defaultNode({ id, position: { x, y }, ...extra });
const edge = (source: string, target: string) => defaultEdge({ id: `e-${source}-${target}`, source, target });

describe("automatic layout", () => {
  const cases: Array<{ name: string; nodes: OrgNode[]; edges: ReturnType<typeof edge>[]; want: Record<string, [number, number]> }> = [
    {
      name: "a root over two children, centred against the wider level",
      nodes: [node("a"), node("b"), node("c")],
      edges: [edge("a", "b"), edge("a", "c")],
      want: { a: [140, 0], b: [0, 180], c: [280, 180] },
    },
    {
      name: "three levels in a chain",
      nodes: [node("a"), node("b"), node("c")],
      edges: [edge("a", "b"), edge("b", "c")],
      want: { a: [0, 0], b: [0, 180], c: [0, 360] },
    },
    {
      name: "each node placed once when two roots share a child",
      nodes: [node("r1"), node("r2"), node("c")],
      edges: [edge("r1", "c"), edge("r2", "c")],
      want: { r1: [0, 0], r2: [280, 0], c: [140, 180] },
    },
    {
      name: "nodes no root reaches join the last level",
      nodes: [node("a"), node("b"), node("x"), node("y")],
      edges: [edge("a", "b"), edge("x", "y"), edge("y", "x")],
      want: { a: [280, 0], b: [0, 180], x: [280, 180], y: [560, 180] },
    },
  ];
  it.each(cases)("$name", ({ nodes, edges, want }) => {
    const got = autoLayout(nodes, edges);
    expect(Object.fromEntries([...got].map(([id, p]) => [id, [p.x, p.y]]))).toEqual(want);
  });

  it("moves nothing without roots", () => {
    expect(autoLayout([node("a"), node("b")], [edge("a", "b"), edge("b", "a")]).size).toBe(0);
  });

  it("ignores edges to nodes that do not exist", () => {
    const got = autoLayout([node("a")], [edge("ghost", "a")]);
    expect(got.get("a")).toEqual({ x: 0, y: 0 });
  });

  it("lays out nodes that all sit at the origin", () => {
    const nodes = [node("a"), node("b"), node("c")];
    expect(hasOverlap(nodes)).toBe(true);
    const moved = autoLayout(nodes, [edge("a", "b"), edge("a", "c")]);
    const placed = nodes.map((n) => ({ ...n, position: moved.get(n.id)! }));
    expect(hasOverlap(placed)).toBe(false);
  });
});

describe("placing a new node", () => {
  const cases: Array<[string, OrgNode[], [number, number]]> = [
    ["an empty canvas", [], [250, 200]],
    ["a node far away", [node("a", 900, 900)], [250, 200]],
    ["the start taken: next grid cell", [node("a", 250, 200)], [490, 200]],
    ["start and second cell taken", [node("a", 250, 200), node("b", 490, 200)], [730, 200]],
    ["first row of three taken: next row", [node("a", 250, 200), node("b", 490, 200), node("c", 730, 200)], [250, 340]],
    ["a node near the start blocks it and the next cell", [node("a", 300, 250)], [730, 200]],
  ];
  it.each(cases)("%s", (_, nodes, [x, y]) => expect(placeNewNode(nodes)).toEqual({ x, y }));
});

describe("copy and paste", () => {
  it("offsets each paste by 60 px from the copied node with a new id and title", () => {
    const copied = node("a", 100, 100, { role_title: "CTO" });
    const p1 = pastedNode(copied, "node_1");
    const p2 = pastedNode(copied, "node_2");
    expect([p1.position, p2.position]).toEqual([{ x: 160, y: 160 }, { x: 160, y: 160 }]);
    expect(p1.id).not.toBe(p2.id);
    expect(p1.role_title).toBe("CTO (副本)");
    expect(pastedNode(node("b"), "node_3").role_title).toBe("节点 (副本)");
  });

  it("removing a node removes its edges; reversing swaps the ends", () => {
    const org = normalizeOrg({ id: "o", nodes: [node("a"), node("b"), node("c")], edges: [edge("a", "b"), edge("b", "c"), edge("a", "c")] });
    expect(removeNode(org, "b").edges.map((e) => e.id)).toEqual(["e-a-c"]);
    expect(reverseEdge(edge("a", "b"))).toMatchObject({ source: "b", target: "a" });
  });
});

describe("tool suggestions", () => {
  const cases: Array<[string, string[]]> = [
    ["CEO", ["research", "planning", "memory"]],
    ["首席执行官", ["research", "planning", "memory"]],
    ["CTO 技术总监", ["research", "planning", "filesystem", "memory"]],
    ["市场开发专员", ["research", "planning", "memory"]], // "市场" comes before "开发"
    ["前端开发工程师", ["filesystem", "memory"]],
    ["内容运营", ["research", "filesystem", "memory"]],
    ["UI Designer", ["browser", "filesystem"]],
    ["产品经理", ["research", "planning", "memory"]],
    ["SEO 专员", ["research", "memory"]],
    ["DevOps", ["filesystem", "memory"]], // "dev" comes before "devops"
    ["法务", ["research", "memory"]],
  ];
  it.each(cases)("%s", (title, want) => expect(suggestTools(title)).toEqual(want));
});

describe("saved body", () => {
  it("fills defaults for persona and edges and keeps positions", () => {
    const org = normalizeOrg({
      id: "o",
      name: "Acme",
      nodes: [{ id: "a", position: { x: 5, y: 6 } }],
      edges: [{ id: "e", source: "a", target: "a" }],
    });
    const body = savedBody(org) as any;
    expect(Object.keys(body)).toEqual([
      "name", "description", "user_persona", "operation_mode", "core_business",
      "heartbeat_enabled", "heartbeat_interval_s", "standup_enabled", "nodes", "edges",
    ]);
    expect(body.user_persona).toEqual({ title: "负责人", display_name: "", description: "" });
    expect(body.operation_mode).toBe("command");
    expect(body.edges[0]).toMatchObject({ edge_type: "hierarchy", label: "", bidirectional: true, priority: 0, bandwidth_limit: 60 });
    expect(body.nodes[0].position).toEqual({ x: 5, y: 6 });
    expect(body.nodes[0]).toMatchObject({ skills_mode: "all", max_concurrent_tasks: 1, can_delegate: true });
  });
});

describe("export file name", () => {
  const cases: Array<[string, string]> = [
    ["My Org", "My_Org.json"],
    ["a/b\\c d", "a_b_c_d.json"],
    ["x".repeat(40), "x".repeat(30) + ".json"],
    ["研发 中心/一部", "研发_中心_一部.json"],
  ];
  it.each(cases)("%s", (name, want) => expect(exportFileName(name)).toBe(want));
});

describe("numeric node fields", () => {
  const cases: Array<[Parameters<typeof clampNodeField>[0], unknown, number]> = [
    ["timeout_s", "29", 300],
    ["timeout_s", "30", 30],
    ["timeout_s", "abc", 300],
    ["level", "-2", 0],
    ["max_concurrent_tasks", "0", 1],
    ["auto_clone_threshold", "1", 2],
    ["auto_clone_max", "9", 5],
    ["auto_clone_max", "0", 1],
    ["auto_clone_max", "", 3],
  ];
  it.each(cases)("%s %j -> %d", (field, typed, want) => expect(clampNodeField(field, typed)).toBe(want));
});

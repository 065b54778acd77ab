// Organisation graph: records, defaults, the saved body, automatic layout,
// placement of new nodes, copy/paste and tool-group suggestions.

export type EdgeType = "hierarchy" | "collaborate" | "escalate" | "consult";
export type OrgStatus = "dormant" | "active" | "running" | "paused" | "archived";
export type NodeStatus = "idle" | "busy" | "waiting" | "error" | "offline" | "frozen";
export type ToolGroup = "research" | "planning" | "filesystem" | "memory" | "browser" | "communication";

export const TOOL_GROUPS: ToolGroup[] = ["research", "planning", "filesystem", "memory", "browser", "communication"];

export interface Point {
  x: number;
  y: number;
}

export interface OrgNode {
  id: string;
  role_title: string;
  role_goal: string;
  role_backstory: string;
  agent_source: string;
  agent_profile_id: string | null;
  position: Point;
  level: number;
  department: string;
  custom_prompt: string;
  identity_dir: string | null;
  mcp_servers: string[];
  skills: string[];
  skills_mode: string;
  preferred_endpoint: string | null;
  max_concurrent_tasks: number;
  timeout_s: number;
  can_delegate: boolean;
  can_escalate: boolean;
  can_request_scaling: boolean;
  is_clone: boolean;
  clone_source: string | null;
  external_tools: string[];
  ephemeral: boolean;
  frozen_by: string | null;
  frozen_reason: string | null;
  frozen_at: string | null;
  avatar: string | null;
  status: NodeStatus;
  auto_clone_enabled: boolean;
  auto_clone_threshold: number;
  auto_clone_max: number;
  [extra: string]: unknown;
}

export interface OrgEdge {
  id: string;
  source: string;
  target: string;
  edge_type: EdgeType;
  label: string;
  bidirectional: boolean;
  priority: number;
  bandwidth_limit: number;
  [extra: string]: unknown;
}

export interface UserPersona {
  title: string;
  display_name: string;
  description: string;
}

export interface Organization {
  id: string;
  name: string;
  description: string;
  status: OrgStatus;
  operation_mode: "command" | "autonomous";
  core_business: string;
  user_persona: UserPersona;
  heartbeat_enabled: boolean;
  heartbeat_interval_s: number;
  standup_enabled: boolean;
  nodes: OrgNode[];
  edges: OrgEdge[];
  [extra: string]: unknown;
}

export const NODE_W = 240;
export const NODE_H = 100;
const GAP_X = 40;
const GAP_Y = 80;
/** Two nodes closer than this (both ways) overlap. */
const NEAR_X = 200;
const NEAR_Y = 80;

/** "node_" / "edge_" and the time in base 36; a counter keeps ids made in the same millisecond apart. */
let lastStamp = 0;
export function newId(prefix: "node" | "edge", now: () => number = Date.now): string {
  let stamp = now();
  if (stamp <= lastStamp) stamp = lastStamp + 1;
  lastStamp = stamp;
  return `${prefix}_${stamp.toString(36)}`;
}

export function defaultNode(partial: Partial<OrgNode> & { id: string }): OrgNode {
  return {
    role_title: "",
    role_goal: "",
    role_backstory: "",
    agent_source: "local",
    agent_profile_id: null,
    position: { x: 0, y: 0 },
    level: 0,
    department: "",
    custom_prompt: "",
    identity_dir: null,
    mcp_servers: [],
    skills: [],
    skills_mode: "all",
    preferred_endpoint: null,
    max_concurrent_tasks: 1,
    timeout_s: 300,
    can_delegate: true,
    can_escalate: true,
    can_request_scaling: true,
    is_clone: false,
    clone_source: null,
    external_tools: [],
    ephemeral: false,
    frozen_by: null,
    frozen_reason: null,
    frozen_at: null,
    avatar: null,
    status: "idle",
    auto_clone_enabled: false,
    auto_clone_threshold: 3,
    auto_clone_max: 3,
    ...partial,
  };
}

export function defaultEdge(partial: Partial<OrgEdge> & { id: string; source: string; target: string }): OrgEdge {
  return { edge_type: "hierarchy", label: "", bidirectional: true, priority: 0, bandwidth_limit: 60, ...partial };
}

/** An organisation as the backend answers it, with every field the editor relies on present. */
export function normalizeOrg(raw: Record<string, unknown>): Organization {
  const o = raw as Partial<Organization>;
  const persona = (o.user_persona ?? {}) as Partial<UserPersona>;
  return {
    ...(raw as object),
    id: String(o.id ?? ""),
    name: String(o.name ?? ""),
    description: String(o.description ?? ""),
    status: (o.status ?? "dormant") as OrgStatus,
    operation_mode: o.operation_mode === "autonomous" ? "autonomous" : "command",
    core_business: String(o.core_business ?? ""),
    user_persona: {
      title: persona.title ?? "负责人",
      display_name: persona.display_name ?? "",
      description: persona.description ?? "",
    },
    heartbeat_enabled: !!o.heartbeat_enabled,
    heartbeat_interval_s: Number(o.heartbeat_interval_s ?? 0),
    standup_enabled: !!o.standup_enabled,
    nodes: (Array.isArray(o.nodes) ? o.nodes : []).map((n) =>
      defaultNode({ ...(n as OrgNode), position: { x: Number(n?.position?.x ?? 0), y: Number(n?.position?.y ?? 0) } }),
    ),
    edges: (Array.isArray(o.edges) ? o.edges : []).map((e) => defaultEdge(e as OrgEdge)),
  };
}

/** The body of PUT /api/orgs/{id}. */
export function savedBody(org: Organization): Record<string, unknown> {
  const p = org.user_persona ?? { title: "负责人", display_name: "", description: "" };
  return {
    name: org.name,
    description: org.description,
    user_persona: { title: p.title ?? "负责人", display_name: p.display_name ?? "", description: p.description ?? "" },
    operation_mode: org.operation_mode,
    core_business: org.core_business,
    heartbeat_enabled: org.heartbeat_enabled,
    heartbeat_interval_s: org.heartbeat_interval_s,
    standup_enabled: org.standup_enabled,
    nodes: org.nodes.map((n) => ({ ...n, position: { x: n.position.x, y: n.position.y } })),
    edges: org.edges.map((e) => ({
      ...e,
      id: e.id,
      source: e.source,
      target: e.target,
      edge_type: e.edge_type ?? "hierarchy",
      label: e.label ?? "",
      bidirectional: e.bidirectional ?? true,
      priority: e.priority ?? 0,
      bandwidth_limit: e.bandwidth_limit ?? 60,
    })),
  };
}

function near(a: Point, b: Point): boolean {
  return Math.abs(a.x - b.x) < NEAR_X && Math.abs(a.y - b.y) < NEAR_Y;
}

/** Whether any two nodes overlap (the editor then lays them out on open). */
export function hasOverlap(nodes: readonly OrgNode[]): boolean {
  for (let i = 0; i < nodes.length; i++)
    for (let j = i + 1; j < nodes.length; j++) if (near(nodes[i].position, nodes[j].position)) return true;
  return false;
}

/**
 * Levels breadth-first from the roots (nodes that are no edge's target); nodes
 * no root leads to join the last level; each level is centred against the
 * widest. Without roots nothing moves. Answers new positions by node id.
 */
export function autoLayout(nodes: readonly OrgNode[], edges: readonly OrgEdge[]): Map<string, Point> {
  const ids = new Set(nodes.map((n) => n.id));
  const targets = new Set(edges.filter((e) => ids.has(e.source) && ids.has(e.target)).map((e) => e.target));
  const roots = nodes.filter((n) => !targets.has(n.id)).map((n) => n.id);
  const out = new Map<string, Point>();
  if (roots.length === 0) return out;
  const children = new Map<string, string[]>();
  for (const e of edges) {
    if (!ids.has(e.source) || !ids.has(e.target)) continue;
    const list = children.get(e.source) ?? [];
    list.push(e.target);
    children.set(e.source, list);
  }
  const seen = new Set<string>(roots);
  const levels: string[][] = [roots];
  for (;;) {
    const next: string[] = [];
    for (const id of levels[levels.length - 1])
      for (const c of children.get(id) ?? [])
        if (!seen.has(c)) {
          seen.add(c);
          next.push(c);
        }
    if (next.length === 0) break;
    levels.push(next);
  }
  const rest = nodes.filter((n) => !seen.has(n.id)).map((n) => n.id);
  if (rest.length) levels[levels.length - 1].push(...rest);
  const width = (count: number) => count * NODE_W + (count - 1) * GAP_X;
  const widest = Math.max(...levels.map((l) => width(l.length)));
  levels.forEach((level, li) => {
    const x0 = (widest - width(level.length)) / 2;
    level.forEach((id, i) => out.set(id, { x: x0 + i * (NODE_W + GAP_X), y: li * (NODE_H + GAP_Y) }));
  });
  return out;
}

export function applyPositions(nodes: readonly OrgNode[], pos: Map<string, Point>): OrgNode[] {
  return nodes.map((n) => (pos.has(n.id) ? { ...n, position: pos.get(n.id)! } : n));
}

/** Where a node added by form goes: (250, 200) when free, else the first free grid cell, else beyond the largest x and y. */
export function placeNewNode(nodes: readonly OrgNode[]): Point {
  const free = (p: Point) => !nodes.some((n) => near(n.position, p));
  const start = { x: 250, y: 200 };
  if (free(start)) return start;
  const count = nodes.length;
  const cols = Math.max(3, Math.ceil(Math.sqrt(count + 1)));
  const tries = (count + 16) * 2;
  for (let i = 0; i < tries; i++) {
    const p = { x: start.x + (i % cols) * 240, y: start.y + Math.floor(i / cols) * 140 };
    if (free(p)) return p;
  }
  const maxX = Math.max(...nodes.map((n) => n.position.x));
  const maxY = Math.max(...nodes.map((n) => n.position.y));
  return { x: maxX + 240, y: maxY + 140 };
}

/** A pasted copy: 60 px right and down of the copied node, a new id, " (副本)" after the title ("节点" when empty). */
export function pastedNode(copied: OrgNode, id: string): OrgNode {
  const title = copied.role_title.trim() ? copied.role_title : "节点";
  return {
    ...copied,
    id,
    role_title: `${title} (副本)`,
    position: { x: copied.position.x + 60, y: copied.position.y + 60 },
    status: "idle",
  };
}

export function removeNode(org: Organization, id: string): Organization {
  return {
    ...org,
    nodes: org.nodes.filter((n) => n.id !== id),
    edges: org.edges.filter((e) => e.source !== id && e.target !== id),
  };
}

export function reverseEdge(e: OrgEdge): OrgEdge {
  return { ...e, source: e.target, target: e.source };
}

const SUGGESTIONS: Array<[string[], ToolGroup[]]> = [
  [["ceo", "执行官"], ["research", "planning", "memory"]],
  [["cto", "技术总监"], ["research", "planning", "filesystem", "memory"]],
  [["cmo", "市场"], ["research", "planning", "memory"]],
  [["cpo", "产品总监"], ["research", "planning", "memory"]],
  [["工程师", "开发", "dev"], ["filesystem", "memory"]],
  [["运营", "content"], ["research", "filesystem", "memory"]],
  [["设计", "design"], ["browser", "filesystem"]],
  [["产品经理", "pm"], ["research", "planning", "memory"]],
  [["seo"], ["research", "memory"]],
  [["devops"], ["filesystem", "memory"]],
];

/** Tool groups suggested for a role title; the first matching rule wins. */
export function suggestTools(roleTitle: string): ToolGroup[] {
  const t = roleTitle.toLowerCase();
  for (const [words, groups] of SUGGESTIONS) if (words.some((w) => t.includes(w))) return [...groups];
  return ["research", "memory"];
}

/** Export file name: blanks and slashes become "_", cut to 30 characters, ".json". */
export function exportFileName(name: string): string {
  return `${Array.from(name.replace(/[\s/\\]/g, "_")).slice(0, 30).join("")}.json`;
}

export const DEPARTMENT_COLORS: Record<string, string> = {
  管理层: "#6366f1",
  技术部: "#0ea5e9",
  产品部: "#8b5cf6",
  市场部: "#f97316",
  行政支持: "#64748b",
  工程: "#0ea5e9",
  前端组: "#06b6d4",
  后端组: "#14b8a6",
  编辑部: "#f97316",
  创作组: "#ec4899",
  运营组: "#84cc16",
};

export function departmentColor(dep: string): string {
  return DEPARTMENT_COLORS[dep] ?? "#6b7280";
}

type NumericField = "level" | "max_concurrent_tasks" | "timeout_s" | "auto_clone_threshold" | "auto_clone_max";

/** A numeric node field as the property panel stores what was typed. */
export function clampNodeField(field: NumericField, typed: unknown): number {
  const v = Number(typed);
  const int = Number.isFinite(v) && String(typed).trim() !== "" ? Math.trunc(v) : NaN;
  switch (field) {
    case "level":
      return Number.isNaN(int) ? 0 : Math.max(0, int);
    case "max_concurrent_tasks":
      return Number.isNaN(int) ? 1 : Math.max(1, int);
    case "timeout_s":
      return !Number.isNaN(int) && int >= 30 ? int : 300;
    case "auto_clone_threshold":
      return Number.isNaN(int) ? 3 : Math.max(2, int);
    case "auto_clone_max":
      return Number.isNaN(int) ? 3 : Math.min(5, Math.max(1, int));
  }
}

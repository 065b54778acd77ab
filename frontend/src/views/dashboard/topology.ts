// The agent topology: its parser, the polling rhythm and the statistics line.
import { isStale } from "../../service/backend/connection";

export type AgentStatus = "running" | "idle" | "dormant" | "completed" | "error";
export interface TopoNode {
  id: string;
  name: string;
  icon: string;
  color: string;
  status: AgentStatus;
  is_sub_agent: boolean;
  parent_id: string | null;
  profile_id: string;
  conversation_title: string;
  iteration: number;
  tools_total: number;
  tools_executed: string[];
  elapsed_s: number;
}
export interface Topology {
  nodes: TopoNode[];
  edges: Array<{ from: string; to: string }>;
  stats: { total_requests: number; successful: number; avg_latency_ms: number };
}

export const DEFAULT_COLOR = "#6b7280";
export const FAST_MS = 3000;
export const SLOW_MS = 10000;
const TIMEOUT_MS = 10000;
const STATUSES: AgentStatus[] = ["running", "idle", "dormant", "completed", "error"];

const str = (v: unknown, d = "") => (typeof v === "string" ? v : d);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function parseTopology(answer: unknown): Topology {
  const o = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const nodes = (Array.isArray(o.nodes) ? o.nodes : [])
    .filter((n): n is Record<string, unknown> => !!n && typeof n === "object" && typeof (n as { id?: unknown }).id === "string")
    .map((n) => ({
      id: n.id as string,
      name: str(n.name, n.id as string),
      icon: str(n.icon),
      color: str(n.color) || DEFAULT_COLOR,
      status: STATUSES.includes(n.status as AgentStatus) ? (n.status as AgentStatus) : "idle",
      is_sub_agent: n.is_sub_agent === true,
      parent_id: typeof n.parent_id === "string" && n.parent_id ? n.parent_id : null,
      profile_id: str(n.profile_id),
      conversation_title: str(n.conversation_title),
      iteration: num(n.iteration),
      tools_total: num(n.tools_total),
      tools_executed: Array.isArray(n.tools_executed) ? n.tools_executed.filter((x): x is string => typeof x === "string") : [],
      elapsed_s: num(n.elapsed_s),
    }));
  const edges = (Array.isArray(o.edges) ? o.edges : [])
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
    .filter((e) => typeof e.from === "string" && typeof e.to === "string")
    .map((e) => ({ from: e.from as string, to: e.to as string }));
  const s = o.stats && typeof o.stats === "object" ? (o.stats as Record<string, unknown>) : {};
  return { nodes, edges, stats: { total_requests: num(s.total_requests), successful: num(s.successful), avg_latency_ms: num(s.avg_latency_ms) } };
}

export type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

export async function loadTopology(base: string, fetchImpl: Fetch): Promise<Topology> {
  const r = await fetchImpl(`${base}/api/agents/topology`, { signal: AbortSignal.timeout(TIMEOUT_MS) });
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  return parseTopology(await r.json());
}

/** 3 s after a load while any agent runs, else 10 s. */
export function nextDelay(t: Topology | null): number {
  return t?.nodes.some((n) => n.status === "running") ? FAST_MS : SLOW_MS;
}

export interface PollerDeps {
  load(): Promise<Topology>;
  onData(t: Topology): void;
  onError?(e: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

/** Loads the topology at once and again after each load; no timer runs while stopped. */
export class TopologyPoller {
  private timer: unknown = null;
  private gen = 0;
  private running = false;
  constructor(private deps: PollerDeps) {}

  get active(): boolean {
    return this.running;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    void this.tick();
  }

  stop(): void {
    this.running = false;
    this.gen++;
    this.clear();
  }

  /** Loads now (the refresh button); the rhythm continues from this load. */
  refresh(): void {
    if (!this.running) return;
    this.gen++;
    this.clear();
    void this.tick();
  }

  private clear() {
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
  }

  private async tick(): Promise<void> {
    const gen = this.gen;
    let topo: Topology | null = null;
    try {
      topo = await this.deps.load();
      if (gen === this.gen) this.deps.onData(topo);
    } catch (e) {
      if (gen === this.gen && !isStale(e)) this.deps.onError?.(e);
    }
    if (gen !== this.gen || !this.running) return;
    this.timer = this.deps.setTimeout(() => {
      this.timer = null;
      void this.tick();
    }, nextDelay(topo));
  }
}

/** "{n} {requests} · {pct}% · {s}s", or null when there were no requests. */
export function statsParts(s: Topology["stats"]): { requests: number; successPct: number; latencyS: string } | null {
  if (!(s.total_requests > 0)) return null;
  return {
    requests: s.total_requests,
    successPct: Math.round((s.successful / s.total_requests) * 100),
    latencyS: (s.avg_latency_ms / 1000).toFixed(1),
  };
}

export function radiusOf(n: Pick<TopoNode, "status" | "is_sub_agent">): number {
  if (n.status === "dormant") return 18;
  return n.is_sub_agent ? 22 : 32;
}

export type TopologyState = "empty" | "allDormant" | "active";
export function topologyState(t: Topology | null): TopologyState {
  if (!t || t.nodes.length === 0) return "empty";
  return t.nodes.every((n) => n.status === "dormant") ? "allDormant" : "active";
}

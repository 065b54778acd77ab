// Figures of the monitoring dashboard drawn from the organisation's statistics.
import type { TextKey } from "../../i18n";

type Stats = Record<string, unknown>;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export const NODE_STATUSES = ["idle", "busy", "waiting", "error", "offline", "frozen"] as const;

/** How many nodes are in each status (`node_stats`), known statuses first, unknown ones after them; zero counts left out. */
export function statusDistribution(stats: Stats): Array<{ status: string; count: number }> {
  const raw = stats.node_stats && typeof stats.node_stats === "object" ? (stats.node_stats as Record<string, unknown>) : {};
  const order = [...NODE_STATUSES, ...Object.keys(raw).filter((k) => !(NODE_STATUSES as readonly string[]).includes(k))];
  return order.map((status) => ({ status, count: num(raw[status]) })).filter((x) => x.count > 0);
}

export type Outcome = "delivered" | "accepted" | "rejected" | "timedOut" | "inProgress";
export const OUTCOMES: Outcome[] = ["delivered", "accepted", "rejected", "timedOut", "inProgress"];

const OUTCOME_OF: Record<string, Outcome> = {
  delivered: "delivered",
  accepted: "accepted",
  completed: "accepted",
  rejected: "rejected",
  timeout: "timedOut",
  timed_out: "timedOut",
  in_progress: "inProgress",
  running: "inProgress",
  dispatched: "inProgress",
};

export const outcomeKey = (o: Outcome): TextKey => `org.dashboard.flow.${o}` as TextKey;

export interface FlowTask {
  id: string;
  title: string;
  outcome: Outcome;
  /** The node the task went to, as its role title when the organisation knows it. */
  node: string;
}

/**
 * The recent task flow by outcome: per outcome its count and tasks, in the order
 * delivered, accepted, rejected, timed out, in progress. Tasks of other states are left out.
 */
export function taskFlow(stats: Stats, nameOf: (id: string) => string): Array<{ outcome: Outcome; tasks: FlowTask[] }> {
  const list = (Array.isArray(stats.recent_tasks) ? stats.recent_tasks : []) as Array<Record<string, unknown>>;
  const by = new Map<Outcome, FlowTask[]>(OUTCOMES.map((o) => [o, []]));
  for (const x of list) {
    const outcome = OUTCOME_OF[String(x.status ?? "").toLowerCase()];
    if (!outcome) continue;
    const nodeId = String(x.assignee_node_id ?? x.assignee ?? x.node_id ?? x.to_node ?? "");
    by.get(outcome)!.push({
      id: String(x.id ?? ""),
      title: String(x.title ?? x.task ?? x.id ?? ""),
      outcome,
      node: nodeId ? nameOf(nodeId) : "",
    });
  }
  return OUTCOMES.map((outcome) => ({ outcome, tasks: by.get(outcome)! }));
}

/** A node's name: its role title, else its id. */
export function nodeNamer(nodes: ReadonlyArray<{ id: string; role_title?: string }>): (id: string) => string {
  const names = new Map(nodes.map((n) => [n.id, n.role_title?.trim() || n.id]));
  return (id) => names.get(id) ?? id;
}

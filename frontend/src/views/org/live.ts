// Live operations of a running organisation: socket events, edge flashes with
// counters, the 200-entry feed and the conversion of stored history.

export interface OrgEvent {
  event: string;
  data: Record<string, unknown>;
}

export interface FeedEntry {
  id: string;
  time: number;
  event: string;
  data: Record<string, unknown>;
}

export interface Flash {
  color: string;
  at: number;
}

export const FEED_LIMIT = 200;
export const FLASH_MS = 5000;
const FLASH_REFRESH_MS = 4500;

export const COLORS = {
  primary: "var(--primary, #6366f1)",
  ok: "var(--ok, #16a34a)",
  danger: "var(--danger, #dc2626)",
  accepted: "#22c55e",
  message: "#a78bfa",
};

const FEED_ONLY = new Set([
  "org:task_timeout",
  "org:broadcast",
  "org:heartbeat_start",
  "org:heartbeat_done",
  "org:task_complete",
  "org:meeting_started",
  "org:meeting_round",
  "org:meeting_speak",
  "org:meeting_completed",
  "org:watchdog_recovery",
]);

/** What one event does to the live state. */
export interface EventEffect {
  feed: boolean;
  flash?: { from: string; to: string; color: string };
  nodeStatus?: { node: string; status: string; currentTask: unknown };
  reloadBlackboard?: boolean;
}

const str = (v: unknown) => (typeof v === "string" ? v : v == null ? "" : String(v));

export function eventEffect(ev: OrgEvent): EventEffect | null {
  const d = ev.data ?? {};
  switch (ev.event) {
    case "org:node_status": {
      const status = str(d.status);
      // An event without a status (a stored tools_granted) leaves the node's status alone.
      if (!status) return { feed: false };
      return {
        feed: status === "busy" || status === "error",
        nodeStatus: { node: str(d.node_id), status, currentTask: d.current_task },
      };
    }
    case "org:task_delegated":
      return { feed: true, flash: { from: str(d.from_node), to: str(d.to_node), color: COLORS.primary } };
    case "org:task_delivered":
      return { feed: true, flash: { from: str(d.from_node), to: str(d.to_node), color: COLORS.ok } };
    case "org:task_accepted":
      return { feed: true, flash: { from: str(d.accepted_by), to: str(d.from_node), color: COLORS.accepted } };
    case "org:task_rejected":
      return { feed: true, flash: { from: str(d.rejected_by), to: str(d.from_node), color: COLORS.danger } };
    case "org:escalation":
      return { feed: true, flash: { from: str(d.from_node), to: str(d.to_node), color: COLORS.danger } };
    case "org:message":
      return { feed: true, flash: { from: str(d.from_node), to: str(d.to_node), color: COLORS.message } };
    case "org:blackboard_update":
      return { feed: true, reloadBlackboard: true };
    default:
      return FEED_ONLY.has(ev.event) ? { feed: true } : null;
  }
}

/** Whether a socket message belongs to the open organisation. */
export function isForOrg(ev: OrgEvent, orgId: string): boolean {
  return !!ev && typeof ev.event === "string" && !!ev.data && ev.data.org_id === orgId;
}

/** The edge between two nodes, in either direction. */
export function findEdgeId(
  edges: ReadonlyArray<{ id: string; source: string; target: string }>,
  a: string,
  b: string,
): string | null {
  const e = edges.find((x) => (x.source === a && x.target === b) || (x.source === b && x.target === a));
  return e ? e.id : null;
}

/**
 * Edge flashes with per-edge counters. A flash clears after 5 s unless it was
 * refreshed within the last 4.5 s.
 */
export class FlashBoard {
  flashes = new Map<string, Flash>();
  counters = new Map<string, number>();

  constructor(
    private timers: { setTimeout(fn: () => void, ms: number): unknown; now(): number },
    private changed: () => void,
  ) {}

  flash(edgeId: string, color: string): void {
    const at = this.timers.now();
    // New maps on every change, so views that compare by reference redraw.
    this.flashes = new Map(this.flashes).set(edgeId, { color, at });
    this.counters = new Map(this.counters).set(edgeId, (this.counters.get(edgeId) ?? 0) + 1);
    this.changed();
    this.timers.setTimeout(() => {
      const f = this.flashes.get(edgeId);
      if (f && this.timers.now() - f.at >= FLASH_REFRESH_MS) {
        this.flashes = new Map(this.flashes);
        this.flashes.delete(edgeId);
        this.changed();
      }
    }, FLASH_MS);
  }

  clear(): void {
    this.flashes = new Map();
    this.counters = new Map();
    this.changed();
  }
}

let feedCounter = 0;
export function feedEntry(ev: OrgEvent, time: number): FeedEntry {
  feedCounter += 1;
  return { id: `feed-${time}-${feedCounter}`, time, event: ev.event, data: ev.data ?? {} };
}

/** Newest first, at most 200. */
export function pushFeed(feed: readonly FeedEntry[], entry: FeedEntry): FeedEntry[] {
  return [entry, ...feed].slice(0, FEED_LIMIT);
}

const HISTORY_MAP: Record<string, { event: string; status?: string }> = {
  node_activated: { event: "org:node_status", status: "busy" },
  node_status_change: { event: "org:node_status" },
  task_completed: { event: "org:task_complete", status: "idle" },
  task_assigned: { event: "org:task_delegated" },
  task_timeout: { event: "org:task_timeout" },
  task_failed: { event: "org:node_status", status: "error" },
  broadcast: { event: "org:broadcast" },
  blackboard_write: { event: "org:blackboard_update" },
  meeting_completed: { event: "org:meeting_completed" },
  meeting_started: { event: "org:meeting_started" },
  conflict_detected: { event: "org:deadlock" },
  heartbeat_decision: { event: "org:heartbeat_done" },
  tools_granted: { event: "org:node_status" },
  watchdog_recovery: { event: "org:watchdog_recovery" },
};

export interface StoredEvent {
  event_type?: string;
  actor?: string;
  data?: Record<string, unknown>;
  timestamp?: number | string;
  created_at?: number | string;
  id?: string;
}

/** The time of a stored event or entry in ms (seconds since the epoch are turned into ms); 0 when unknown. */
export function timeOf(e: { timestamp?: number | string; created_at?: number | string }): number {
  const v = e.timestamp ?? e.created_at;
  if (typeof v === "number") return v < 1e12 ? v * 1000 : v;
  if (typeof v === "string") {
    const n = Number(v);
    if (Number.isFinite(n)) return n < 1e12 ? n * 1000 : n;
    const t = Date.parse(v);
    if (Number.isFinite(t)) return t;
  }
  return 0;
}

// Every live event name: a polled stored event of type "x" stands for "org:x".
const LIVE_EVENTS = new Set([
  ...FEED_ONLY,
  "org:node_status",
  "org:task_delegated",
  "org:task_delivered",
  "org:task_accepted",
  "org:task_rejected",
  "org:escalation",
  "org:message",
  "org:blackboard_update",
  "org:deadlock",
  "org:command_done",
]);

/**
 * The live event a polled stored event stands for (pages without a socket):
 * the history table's types as at start, every other type under its live name.
 */
export function polledEvent(type: string | undefined): { event: string; status?: string } | undefined {
  if (!type) return undefined;
  if (HISTORY_MAP[type]) return HISTORY_MAP[type];
  const name = type.startsWith("org:") ? type : `org:${type}`;
  return LIVE_EVENTS.has(name) ? { event: name } : undefined;
}

/** Stored events (GET .../events) as feed entries, unmapped types dropped, newest first. */
export function historyToFeed(
  events: readonly StoredEvent[],
  orgId: string,
  convert: (type: string | undefined) => { event: string; status?: string } | undefined = (x) => (x ? HISTORY_MAP[x] : undefined),
): FeedEntry[] {
  const out: FeedEntry[] = [];
  events.forEach((e, i) => {
    const m = convert(e.event_type);
    if (!m) return;
    const data: Record<string, unknown> = { ...(e.data ?? {}), org_id: orgId, node_id: e.actor || e.data?.node_id };
    if (m.status) data.status = m.status;
    const time = timeOf(e);
    out.push({ id: e.id ? `hist-${e.id}` : `hist-${time}-${i}`, time, event: m.event, data });
  });
  return out.sort((a, b) => b.time - a.time).slice(0, FEED_LIMIT);
}

export type Health = "healthy" | "attention" | "warning" | "critical";
export const HEALTH_COLORS: Record<Health, string> = {
  critical: "#ef4444",
  warning: "#f59e0b",
  attention: "#3b82f6",
  healthy: "#22c55e",
};

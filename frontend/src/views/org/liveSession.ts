// Live mode of an open organisation: its socket (or nothing when none can be
// opened), the stored history, statistics every 8 s and the selected node's
// panels every 8 s. Polling errors keep the previous data.
import { OrgApi } from "./api";
import { eventEffect, FeedEntry, feedEntry, findEdgeId, FlashBoard, historyToFeed, isForOrg, OrgEvent, polledEvent, pushFeed, StoredEvent } from "./live";

export interface SocketLike {
  onmessage: ((m: { data: unknown }) => void) | null;
  onclose: (() => void) | null;
  onerror: (() => void) | null;
  close(): void;
}

export interface LiveDeps {
  api: OrgApi;
  /** The organisation socket; null when the page cannot open one (desktop local mode polls instead). */
  openSocket(): SocketLike | null;
  /** Poll the stored events instead of a socket. */
  pollEvents?: boolean;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  now(): number;
  /** The organisation's edges and a node status change, from the editor. */
  edges(): ReadonlyArray<{ id: string; source: string; target: string }>;
  onNodeStatus(node: string, status: string, currentTask: unknown): void;
  /** The first event marks a non-running organisation active. */
  onFirstEvent(): void;
  /** Other listeners of the organisation's events (the command console). */
  onEvent?(ev: OrgEvent): void;
}

export interface NodeLive {
  events: unknown;
  schedules: unknown;
  messages: unknown;
  thinking: unknown;
}

export interface LiveState {
  feed: FeedEntry[];
  stats: Record<string, unknown> | null;
  node: NodeLive | null;
  blackboardTick: number;
}

export const POLL_MS = 8000;
export const EVENT_POLL_MS = 2000;

/**
 * Keys of stored events that stay the same from one poll to the next: the id,
 * else the event's content and how many identical ones came before it in the
 * answer (the position in the answer shifts as the 50-event window moves).
 */
export function storedKeys(list: readonly StoredEvent[]): string[] {
  const count = new Map<string, number>();
  return list.map((e) => {
    if (e.id) return `id:${e.id}`;
    const base = `k:${JSON.stringify([e.timestamp ?? e.created_at ?? "", e.event_type ?? "", e.actor ?? "", e.data ?? null])}`;
    const n = (count.get(base) ?? 0) + 1;
    count.set(base, n);
    return `${base}#${n}`;
  });
}

export class LiveSession {
  state: LiveState = { feed: [], stats: null, node: null, blackboardTick: 0 };
  readonly flashes: FlashBoard;
  private socket: SocketLike | null = null;
  private timers: unknown[] = [];
  private nodeTimer: unknown = null;
  private selectedNode: string | null = null;
  private sawEvent = false;
  private seen = new Set<string>();
  private stopped = false;
  private listeners = new Set<() => void>();

  constructor(
    private orgId: string,
    private deps: LiveDeps,
  ) {
    this.flashes = new FlashBoard({ setTimeout: deps.setTimeout, now: deps.now }, () => this.emit());
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getState = () => this.state;

  private emit(): void {
    this.state = { ...this.state };
    this.listeners.forEach((l) => l());
  }

  async start(): Promise<void> {
    try {
      const hist = (await this.deps.api.events(this.orgId, 50)) as StoredEvent[];
      if (Array.isArray(hist)) storedKeys(hist).forEach((k) => this.seen.add(k));
      if (!this.stopped && Array.isArray(hist)) {
        // Live events that arrived meanwhile stay in front.
        this.state.feed = [...this.state.feed, ...historyToFeed(hist, this.orgId)].slice(0, 200);
        this.emit();
      }
    } catch {
      /* no history */
    }
    if (this.stopped) return;
    if (this.deps.pollEvents) this.timers.push(this.deps.setInterval(() => void this.pollEvents(), EVENT_POLL_MS));
    else this.openSocket();
    void this.pollStats();
    this.timers.push(this.deps.setInterval(() => void this.pollStats(), POLL_MS));
  }

  private openSocket(): void {
    const s = this.deps.openSocket();
    if (!s) return;
    this.socket = s;
    s.onmessage = (m) => {
      let ev: OrgEvent;
      try {
        ev = JSON.parse(String(m.data));
      } catch {
        return;
      }
      this.handle(ev);
    };
    // A failing socket is not reopened until live mode or the organisation changes.
    s.onerror = () => s.close();
    s.onclose = () => {
      if (this.socket === s) this.socket = null;
    };
  }

  /** One message of the organisation socket. */
  handle(ev: OrgEvent): void {
    if (this.stopped || !isForOrg(ev, this.orgId)) return;
    if (!this.sawEvent) {
      this.sawEvent = true;
      this.deps.onFirstEvent();
    }
    this.deps.onEvent?.(ev);
    const fx = eventEffect(ev);
    if (!fx) return;
    if (fx.nodeStatus) this.deps.onNodeStatus(fx.nodeStatus.node, fx.nodeStatus.status, fx.nodeStatus.currentTask);
    if (fx.flash) {
      const id = findEdgeId(this.deps.edges(), fx.flash.from, fx.flash.to);
      if (id) this.flashes.flash(id, fx.flash.color);
    }
    if (fx.feed) this.state.feed = pushFeed(this.state.feed, feedEntry(ev, this.deps.now()));
    if (fx.reloadBlackboard && !this.selectedNode) this.state.blackboardTick += 1;
    this.emit();
  }

  /** Stored events not seen before, handled like socket messages (oldest first). */
  private async pollEvents(): Promise<void> {
    let list: StoredEvent[];
    try {
      list = (await this.deps.api.events(this.orgId, 50)) as StoredEvent[];
    } catch {
      return;
    }
    if (this.stopped || !Array.isArray(list)) return;
    const keys = storedKeys(list);
    const fresh = list.filter((_, i) => {
      const k = keys[i];
      if (this.seen.has(k)) return false;
      this.seen.add(k);
      return true;
    });
    for (const f of historyToFeed(fresh, this.orgId, polledEvent).reverse()) this.handle({ event: f.event, data: f.data });
  }

  private async pollStats(): Promise<void> {
    try {
      const s = await this.deps.api.stats(this.orgId);
      if (!this.stopped && s && typeof s === "object") {
        this.state.stats = s as Record<string, unknown>;
        this.emit();
      }
    } catch {
      /* keep the previous figures */
    }
  }

  /** The node panel's live data, polled every 8 s while a node is selected. */
  selectNode(node: string | null): void {
    if (node === this.selectedNode) return;
    this.selectedNode = node;
    if (this.nodeTimer !== null) this.deps.clearInterval(this.nodeTimer);
    this.nodeTimer = null;
    this.state.node = null;
    this.emit();
    if (!node) return;
    void this.pollNode(node);
    this.nodeTimer = this.deps.setInterval(() => void this.pollNode(node), POLL_MS);
  }

  private async pollNode(node: string): Promise<void> {
    const a = this.deps.api;
    const keep = this.state.node;
    const [events, schedules, messages, thinking] = await Promise.all([
      a.events(this.orgId, 20, node).catch(() => keep?.events ?? null),
      a.nodeSchedules(this.orgId, node).catch(() => keep?.schedules ?? null),
      a.nodeMessages(this.orgId, node).catch(() => keep?.messages ?? null),
      a.nodeThinking(this.orgId, node).catch(() => keep?.thinking ?? null),
    ]);
    if (this.stopped || this.selectedNode !== node) return;
    this.state.node = { events, schedules, messages, thinking };
    this.emit();
  }

  stop(): void {
    this.stopped = true;
    for (const t of this.timers) this.deps.clearInterval(t);
    if (this.nodeTimer !== null) this.deps.clearInterval(this.nodeTimer);
    this.timers = [];
    if (this.socket) {
      const s = this.socket;
      this.socket = null;
      s.onclose = null;
      s.close();
    }
    this.flashes.clear();
  }
}

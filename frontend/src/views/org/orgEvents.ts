// The organisation's events for the command console, whether live mode runs or
// not: while it runs, live mode hands its events over; otherwise the hub opens
// the organisation socket itself, or polls the stored events where the page has
// no socket (desktop local mode).
import type { OrgApi } from "./api";
import { historyToFeed, isForOrg, OrgEvent, polledEvent, StoredEvent } from "./live";
import { EVENT_POLL_MS, SocketLike, storedKeys } from "./liveSession";

export interface HubDeps {
  api: Pick<OrgApi, "events">;
  /** The organisation socket; null when none can be opened. */
  openSocket(): SocketLike | null;
  /** Poll the stored events instead of a socket. */
  pollEvents?: boolean;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
}

type Listener = (ev: OrgEvent) => void;

export class OrgEventHub {
  private listeners = new Set<Listener>();
  private liveOn = false;
  private own: { stop(): void } | null = null;
  private seededNow: () => void = () => {};
  /** Resolves once polling has read what was stored before it started (at once with a socket). */
  seeded: Promise<void> = new Promise((r) => (this.seededNow = r));

  constructor(
    private orgId: string,
    private deps: HubDeps,
  ) {}

  /** Adds a listener; answers its removal. */
  listen(fn: Listener): () => void {
    this.listeners.add(fn);
    this.sync();
    return () => {
      this.listeners.delete(fn);
      this.sync();
    };
  }

  /** Live mode runs (and hands its events over through `dispatch`) or not. */
  setLive(on: boolean): void {
    this.liveOn = on;
    this.sync();
  }

  /** One event of the organisation to every listener; events of other organisations are dropped. */
  dispatch(ev: OrgEvent): void {
    if (!isForOrg(ev, this.orgId)) return;
    for (const l of [...this.listeners]) {
      try {
        l(ev);
      } catch {
        /* one listener's fault does not keep the event from the others */
      }
    }
  }

  stop(): void {
    this.listeners.clear();
    this.sync();
  }

  private sync(): void {
    const want = !this.liveOn && this.listeners.size > 0;
    if (want && !this.own) this.own = this.deps.pollEvents ? this.poll() : this.socket();
    else if (!want && this.own) {
      this.own.stop();
      this.own = null;
    }
  }

  private socket(): { stop(): void } {
    this.seededNow();
    const s = this.deps.openSocket();
    if (!s) return { stop() {} };
    s.onmessage = (m) => {
      try {
        this.dispatch(JSON.parse(String(m.data)) as OrgEvent);
      } catch {
        /* not an event */
      }
    };
    s.onerror = () => s.close();
    s.onclose = null;
    return {
      stop: () => {
        s.onmessage = null;
        s.close();
      },
    };
  }

  /** Stored events not seen before, oldest first; what is stored when polling starts counts as seen. */
  private poll(): { stop(): void } {
    const seen = new Set<string>();
    let first = true;
    let stopped = false;
    const tick = async () => {
      let list: StoredEvent[];
      try {
        list = (await this.deps.api.events(this.orgId, 50)) as StoredEvent[];
      } catch {
        return;
      } finally {
        if (first) this.seededNow();
      }
      if (stopped || !Array.isArray(list)) return;
      const keys = storedKeys(list);
      const fresh = list.filter((_, i) => !seen.has(keys[i]));
      keys.forEach((k) => seen.add(k));
      const seeding = first;
      first = false;
      if (seeding) return;
      for (const f of historyToFeed(fresh, this.orgId, polledEvent).reverse()) this.dispatch({ event: f.event, data: f.data });
    };
    void tick();
    const timer = this.deps.setInterval(() => void tick(), EVENT_POLL_MS);
    return {
      stop: () => {
        stopped = true;
        this.deps.clearInterval(timer);
      },
    };
  }
}

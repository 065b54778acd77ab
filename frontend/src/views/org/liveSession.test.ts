import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { OrgApi } from "./api";
import { LiveSession, SocketLike } from "./liveSession";

function fakeSocket() {
  const s: SocketLike & { closed: boolean; send(v: unknown): void } = {
    onmessage: null,
    onclose: null,
    onerror: null,
    closed: false,
    close() {
      this.closed = true;
      this.onclose?.();
    },
    send(v: unknown) {
      this.onmessage?.({ data: JSON.stringify(v) });
    },
  };
  return s;
}

describe("live session", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(api: Partial<OrgApi> = {}) {
    const sock = fakeSocket();
    const statuses: string[] = [];
    let first = 0;
    let opened = 0;
    const full = {
      events: async () => [{ event_type: "task_assigned", actor: "a", timestamp: 1 }],
      stats: async () => ({ health: "healthy" }),
      nodeSchedules: async () => [],
      nodeMessages: async () => [],
      nodeThinking: async () => [],
      ...api,
    } as unknown as OrgApi;
    const live = new LiveSession("o1", {
      api: full,
      openSocket: () => {
        opened++;
        return sock;
      },
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as never),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      now: () => Date.now(),
      edges: () => [{ id: "e1", source: "a", target: "b" }],
      onNodeStatus: (n, s) => statuses.push(`${n}:${s}`),
      onFirstEvent: () => first++,
    });
    return { live, sock, statuses, first: () => first, opened: () => opened };
  }

  it("fills the feed from history, then live events go in front and flash their edge", async () => {
    const { live, sock, first } = setup();
    await live.start();
    expect(live.state.feed.map((f) => f.event)).toEqual(["org:task_delegated"]);
    sock.send({ event: "org:task_accepted", data: { org_id: "o1", accepted_by: "b", from_node: "a" } });
    expect(live.state.feed[0].event).toBe("org:task_accepted");
    expect(live.flashes.flashes.get("e1")?.color).toBe("#22c55e");
    expect(live.flashes.counters.get("e1")).toBe(1);
    expect(first()).toBe(1);
  });

  it("ignores events of another organisation", async () => {
    const { live, sock, first } = setup();
    await live.start();
    sock.send({ event: "org:message", data: { org_id: "other", from_node: "a", to_node: "b" } });
    expect(live.state.feed).toHaveLength(1);
    expect(live.flashes.counters.size).toBe(0);
    expect(first()).toBe(0);
  });

  it("polls statistics every 8 s and keeps the last figures on errors", async () => {
    let n = 0;
    const { live } = setup({
      stats: async () => {
        n++;
        if (n === 2) throw new Error("down");
        return { health: n === 1 ? "healthy" : "warning" };
      },
    });
    await live.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(live.state.stats).toEqual({ health: "healthy" });
    await vi.advanceTimersByTimeAsync(8000);
    expect(live.state.stats).toEqual({ health: "healthy" });
    await vi.advanceTimersByTimeAsync(8000);
    expect(live.state.stats).toEqual({ health: "warning" });
    live.stop();
    await vi.advanceTimersByTimeAsync(16000);
    expect(n).toBe(3);
  });

  it("a closed socket is not reopened", async () => {
    const { live, sock, opened } = setup();
    await live.start();
    sock.onerror?.();
    expect(sock.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(30000);
    expect(opened()).toBe(1);
    live.stop();
  });

  it("node status events reach the editor", async () => {
    const { live, sock, statuses } = setup();
    await live.start();
    sock.send({ event: "org:node_status", data: { org_id: "o1", node_id: "a", status: "busy" } });
    expect(statuses).toEqual(["a:busy"]);
    live.stop();
  });
});

describe("live session without a socket", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("polls the stored events and handles only new ones", async () => {
    const stored: Array<Record<string, unknown>> = [{ id: "1", event_type: "task_assigned", actor: "a", data: { from_node: "a", to_node: "b" }, timestamp: 1 }];
    const live = new LiveSession("o1", {
      api: { events: async () => [...stored], stats: async () => null } as unknown as OrgApi,
      openSocket: () => {
        throw new Error("no socket in this mode");
      },
      pollEvents: true,
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as never),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      now: () => Date.now(),
      edges: () => [{ id: "e1", source: "a", target: "b" }],
      onNodeStatus: () => {},
      onFirstEvent: () => {},
    });
    await live.start();
    expect(live.state.feed).toHaveLength(1);
    expect(live.flashes.counters.size).toBe(0); // history does not flash
    stored.push({ id: "2", event_type: "task_assigned", actor: "a", data: { from_node: "a", to_node: "b" }, timestamp: 2 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(live.state.feed).toHaveLength(2);
    expect(live.flashes.counters.get("e1")).toBe(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(live.flashes.counters.get("e1")).toBe(1);
    live.stop();
  });
});

describe("stored events polled in desktop local mode", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function polled(stored: Array<Record<string, unknown>>) {
    const statuses: string[] = [];
    const seen: string[] = [];
    const live = new LiveSession("o1", {
      api: { events: async () => [...stored], stats: async () => null } as unknown as OrgApi,
      openSocket: () => null,
      pollEvents: true,
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as never),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      now: () => Date.now(),
      edges: () => [{ id: "e1", source: "a", target: "b" }],
      onNodeStatus: (n, s) => statuses.push(`${n}:${s}`),
      onFirstEvent: () => {},
      onEvent: (ev) => seen.push(ev.event),
    });
    return { live, statuses, seen };
  }

  it.each([
    ["task_delivered", { from_node: "b", to_node: "a" }, "org:task_delivered", true],
    ["task_accepted", { accepted_by: "a", from_node: "b" }, "org:task_accepted", true],
    ["task_rejected", { rejected_by: "a", from_node: "b" }, "org:task_rejected", true],
    ["escalation", { from_node: "b", to_node: "a" }, "org:escalation", true],
    ["message", { from_node: "a", to_node: "b" }, "org:message", true],
    ["meeting_round", {}, "org:meeting_round", false],
    ["heartbeat_start", {}, "org:heartbeat_start", false],
    ["command_done", { command_id: "c1" }, "org:command_done", false],
  ])("a stored %s arrives as its live event", async (type, data, event, flashes) => {
    const stored: Array<Record<string, unknown>> = [];
    const { live, seen } = polled(stored);
    await live.start();
    stored.push({ id: "x1", event_type: type, actor: "a", data, timestamp: 5 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(seen).toEqual([event]);
    expect(live.flashes.counters.get("e1") ?? 0).toBe(flashes ? 1 : 0);
    live.stop();
  });

  it("a stored tools_granted leaves the node's status alone", async () => {
    const stored: Array<Record<string, unknown>> = [];
    const { live, statuses } = polled(stored);
    await live.start();
    stored.push({ id: "t1", event_type: "tools_granted", actor: "a", data: { tools: ["research"] }, timestamp: 5 });
    stored.push({ id: "t2", event_type: "node_status_change", actor: "a", data: { status: "busy" }, timestamp: 6 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(statuses).toEqual(["a:busy"]);
    live.stop();
  });

  it("events without an id are handled once, also when the window of 50 moves", async () => {
    const ev = (n: number) => ({ event_type: "task_assigned", actor: "a", data: { from_node: "a", to_node: "b", n }, timestamp: n });
    const stored: Array<Record<string, unknown>> = [ev(1)];
    const { live, seen } = polled(stored);
    await live.start();
    stored.push(ev(2));
    await vi.advanceTimersByTimeAsync(2000);
    stored.shift(); // the oldest leaves the answer
    stored.push(ev(3));
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(seen).toEqual(["org:task_delegated", "org:task_delegated"]);
    live.stop();
  });
});

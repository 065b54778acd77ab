import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { COMPLETED_FADE_AFTER_MS, GONE_FADE_MS, PARTICLE_MS, Scene } from "./scene";
import { TopologyPoller, parseTopology, statsParts, topologyState, type TopoNode, type Topology } from "./topology";
import { shouldAnimate } from "./view";

const node = (id: string, patch: Partial<TopoNode> = {}): TopoNode => ({
  id, name: id, icon: "", color: "#123456", status: "idle", is_sub_agent: false, parent_id: null, profile_id: "", conversation_title: "",
  iteration: 0, tools_total: 0, tools_executed: [], elapsed_s: 0, ...patch,
});
const topo = (nodes: TopoNode[], edges: Topology["edges"] = []): Topology => ({ nodes, edges, stats: { total_requests: 0, successful: 0, avg_latency_ms: 0 } });

describe("topology polling", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function poller(answers: Array<Topology | Error>) {
    let i = 0;
    const load = vi.fn(async () => {
      const a = answers[Math.min(i++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    });
    const p = new TopologyPoller({ load, onData: () => {}, setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id as number) });
    return { p, load };
  }

  it.each([
    ["a running agent", topo([node("a", { status: "running" }), node("b")]), 3000],
    ["idle agents", topo([node("a")]), 10000],
    ["all dormant", topo([node("a", { status: "dormant" }), node("b", { status: "dormant" })]), 10000],
    ["a failed load", new Error("down"), 10000],
  ])("after %s loads again in %i ms", async (_n, answer, delay) => {
    const { p, load } = poller([answer]);
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(load).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(load).toHaveBeenCalledTimes(2);
    p.stop();
  });

  it("leaves no timer behind when stopped, and refresh loads at once", async () => {
    const { p, load } = poller([topo([node("a", { status: "running" })])]);
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    p.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalledTimes(2);
    p.stop();
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60000);
    expect(load).toHaveBeenCalledTimes(2);
    p.refresh();
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("drops the answer of a load that was in flight when it stopped", async () => {
    let resolve!: (t: Topology) => void;
    const onData = vi.fn();
    const p = new TopologyPoller({ load: () => new Promise((r) => (resolve = r)), onData, setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id as number) });
    p.start();
    p.stop();
    resolve(topo([]));
    await vi.advanceTimersByTimeAsync(0);
    expect(onData).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("topology data", () => {
  it("parses defensively with defaults", () => {
    const t = parseTopology({ nodes: [{ id: "a", status: "weird" }, { name: "no id" }, null], edges: [{ from: "a", to: "b" }, { from: 1 }], stats: null });
    expect(t.nodes).toHaveLength(1);
    expect(t.nodes[0]).toMatchObject({ id: "a", name: "a", color: "#6b7280", status: "idle", tools_executed: [] });
    expect(t.edges).toEqual([{ from: "a", to: "b" }]);
    expect(parseTopology("junk").nodes).toEqual([]);
  });

  it.each([
    [{ total_requests: 0, successful: 0, avg_latency_ms: 0 }, null],
    [{ total_requests: 8, successful: 7, avg_latency_ms: 1260 }, { requests: 8, successPct: 88, latencyS: "1.3" }],
    [{ total_requests: 3, successful: 3, avg_latency_ms: 40 }, { requests: 3, successPct: 100, latencyS: "0.0" }],
  ])("stats %j show %j", (s, want) => expect(statsParts(s)).toEqual(want));

  it.each([
    ["none", null, "empty"], ["no nodes", topo([]), "empty"], ["one dormant", topo([node("a", { status: "dormant" })]), "allDormant"],
    ["dormant and idle", topo([node("a", { status: "dormant" }), node("b")]), "active"],
  ])("topology with %s is %s", (_n, t, want) => expect(topologyState(t)).toBe(want));
});

describe("dashboard scene", () => {
  function scene(w = 1000, h = 600) {
    let seed = 1;
    const s = new Scene(() => ((seed = (seed * 16807) % 2147483647) / 2147483647));
    s.resize(w, h);
    return s;
  }
  const settle = (s: Scene, from: number, ms: number) => {
    for (let t = from; t <= from + ms; t += 50) s.step(t, 50);
  };

  it("puts a single agent in the centre and several evenly on a circle of 18 % of the smaller side", () => {
    const s = scene();
    s.update(topo([node("a")]), 0);
    expect([s.sprites.get("a")!.tx, s.sprites.get("a")!.ty]).toEqual([500, 300]);
    s.update(topo([node("a"), node("b"), node("c"), node("d")]), 10);
    for (const id of "abcd") {
      const sp = s.sprites.get(id)!;
      expect(Math.hypot(sp.tx - 500, sp.ty - 300)).toBeCloseTo(108);
    }
  });

  it("sizes circles by kind and keeps dormant agents 60 to 140 px inside an edge", () => {
    const s = scene();
    s.update(topo([node("top"), node("sub", { is_sub_agent: true, parent_id: "top" }), ...Array.from({ length: 20 }, (_, i) => node(`z${i}`, { status: "dormant" }))]), 0);
    expect([s.sprites.get("top")!.r, s.sprites.get("sub")!.r, s.sprites.get("z0")!.r]).toEqual([32, 22, 18]);
    for (let i = 0; i < 20; i++) {
      const { tx, ty } = s.sprites.get(`z${i}`)!;
      const inset = Math.min(tx, ty, 1000 - tx, 600 - ty);
      expect(inset).toBeGreaterThanOrEqual(60 - 1e-9);
      expect(inset).toBeLessThanOrEqual(140);
    }
  });

  it("ripples and sends one particle per new tool when the tool count grows", () => {
    const s = scene();
    s.update(topo([node("a", { tools_total: 1, tools_executed: ["read"] })]), 0);
    s.update(topo([node("a", { tools_total: 3, tools_executed: ["read", "grep", "write"] })]), 100);
    const a = s.sprites.get("a")!;
    expect(a.ripples).toEqual([100]);
    expect(a.particles.map((p) => p.name)).toEqual(["grep", "write"]);
    s.step(100 + PARTICLE_MS, 16);
    expect(a.particles).toEqual([]);
  });

  it("fades a completed agent after 15 s and does not bring it back while it stays completed", () => {
    const s = scene();
    s.update(topo([node("a", { status: "completed" })]), 0);
    settle(s, 0, COMPLETED_FADE_AFTER_MS - 100);
    expect(s.sprites.get("a")!.alpha).toBe(1);
    settle(s, COMPLETED_FADE_AFTER_MS, 2000);
    expect(s.sprites.has("a")).toBe(false);
    s.update(topo([node("a", { status: "completed" })]), 20000);
    expect(s.sprites.has("a")).toBe(false);
    s.update(topo([node("a", { status: "running" })]), 21000);
    expect(s.sprites.has("a")).toBe(true);
  });

  it("removes an agent 2 s after it leaves the topology", () => {
    const s = scene();
    s.update(topo([node("a"), node("b")]), 0);
    settle(s, 0, 1000);
    s.update(topo([node("a")]), 1000);
    s.step(1000 + GONE_FADE_MS - 50, 16);
    expect(s.sprites.has("b")).toBe(true);
    s.step(1000 + GONE_FADE_MS, 16);
    expect(s.sprites.has("b")).toBe(false);
  });

  it("goes still when nothing moves, so the loop can stop", () => {
    const s = scene();
    s.update(topo([node("a")]), 0);
    settle(s, 0, 3000);
    expect(s.step(3100, 16)).toBe(false);
    s.update(topo([node("a", { status: "running" })]), 3200);
    expect(s.step(3300, 16)).toBe(true);
  });

  it.each([
    [{ visible: false, pageVisible: true, sceneBusy: true, sinceInputMs: 0 }, false],
    [{ visible: true, pageVisible: false, sceneBusy: true, sinceInputMs: 0 }, false],
    [{ visible: true, pageVisible: true, sceneBusy: false, sinceInputMs: 60000 }, false],
    [{ visible: true, pageVisible: true, sceneBusy: true, sinceInputMs: 60000 }, true],
    [{ visible: true, pageVisible: true, sceneBusy: false, sinceInputMs: 1000 }, true],
  ])("animation with %j runs: %s", (o, want) => expect(shouldAnimate(o)).toBe(want));
});

// The dashboard's animated scene: where agents sit, how they fade, ripples and tool particles.
import { radiusOf, type TopoNode, type Topology } from "./topology";

export const COMPLETED_FADE_AFTER_MS = 15000;
export const GONE_FADE_MS = 2000;
export const FADE_MS = 600;
export const RIPPLE_MS = 1200;
export const RIPPLE_MAX_R = 60;
export const PARTICLE_MS = 10000;
export const DOTS = 50;

export interface Sprite {
  node: TopoNode;
  x: number;
  y: number;
  tx: number;
  ty: number;
  r: number;
  alpha: number;
  completedAt: number | null;
  goneAt: number | null;
  ripples: number[];
  particles: Array<{ name: string; start: number; phase: number }>;
  /** A dormant agent's random place near an edge. */
  spot: [number, number] | null;
}
export interface Dot {
  x: number;
  y: number;
  vx: number;
  vy: number;
  r: number;
}

export class Scene {
  sprites = new Map<string, Sprite>();
  edges: Topology["edges"] = [];
  dots: Dot[] = [];
  /** Completed agents that already faded out; they stay away while the topology lists them completed. */
  retired = new Set<string>();
  w = 0;
  h = 0;

  constructor(private rand: () => number = Math.random) {}

  resize(w: number, h: number): void {
    const first = this.w === 0 && this.h === 0;
    this.w = w;
    this.h = h;
    if (first || this.dots.length === 0)
      this.dots = Array.from({ length: DOTS }, () => ({
        x: this.rand() * w, y: this.rand() * h, vx: (this.rand() - 0.5) * 0.15, vy: (this.rand() - 0.5) * 0.15, r: 0.6 + this.rand() * 1.6,
      }));
    this.layout();
  }

  /** Takes a new topology: new agents appear, tool growth ripples, vanished ones start to fade. */
  update(t: Topology, now: number): void {
    const seen = new Set<string>();
    for (const n of t.nodes) {
      seen.add(n.id);
      if (this.retired.has(n.id)) {
        if (n.status === "completed") continue;
        this.retired.delete(n.id);
      }
      const s = this.sprites.get(n.id);
      if (!s) {
        const born: Sprite = {
          node: n, x: 0, y: 0, tx: 0, ty: 0, r: radiusOf(n), alpha: 0, completedAt: n.status === "completed" ? now : null,
          goneAt: null, ripples: [], particles: [], spot: null,
        };
        this.sprites.set(n.id, born);
        continue;
      }
      const grown = n.tools_total - s.node.tools_total;
      if (grown > 0) {
        s.ripples.push(now);
        const fresh = n.tools_executed.slice(-grown);
        fresh.forEach((name, i) => s.particles.push({ name, start: now, phase: (i / Math.max(1, fresh.length)) * Math.PI * 2 }));
      }
      if (n.status === "completed" && s.node.status !== "completed") s.completedAt = now;
      if (n.status !== "completed") s.completedAt = null;
      s.goneAt = null;
      s.node = n;
      s.r = radiusOf(n);
    }
    for (const s of this.sprites.values()) if (!seen.has(s.node.id) && s.goneAt === null) s.goneAt = now;
    for (const id of this.retired) if (!seen.has(id)) this.retired.delete(id);
    this.edges = t.edges;
    this.layout(true);
  }

  /** Targets: top-level agents evenly on a circle (one alone in the centre), sub-agents around
   *  their parent, dormant ones near the edges. New sprites start at their target. */
  private layout(placeNew = false): void {
    const cx = this.w / 2;
    const cy = this.h / 2;
    const live = [...this.sprites.values()].filter((s) => s.goneAt === null);
    const top = live.filter((s) => !s.node.is_sub_agent && s.node.status !== "dormant");
    const ring = Math.min(this.w, this.h) * 0.18;
    top.forEach((s, i) => {
      if (top.length === 1) [s.tx, s.ty] = [cx, cy];
      else {
        const a = (i / top.length) * Math.PI * 2 - Math.PI / 2;
        [s.tx, s.ty] = [cx + ring * Math.cos(a), cy + ring * Math.sin(a)];
      }
    });
    const subs = live.filter((s) => s.node.is_sub_agent && s.node.status !== "dormant");
    const byParent = new Map<string, Sprite[]>();
    for (const s of subs) {
      const k = s.node.parent_id ?? "";
      byParent.set(k, [...(byParent.get(k) ?? []), s]);
    }
    for (const [pid, kids] of byParent) {
      const parent = this.sprites.get(pid);
      const px = parent ? parent.tx : cx;
      const py = parent ? parent.ty : cy;
      const dist = (parent?.r ?? 32) + 60;
      kids.forEach((s, i) => {
        const a = (i / kids.length) * Math.PI * 2 + Math.PI / 4;
        [s.tx, s.ty] = [px + dist * Math.cos(a), py + dist * Math.sin(a)];
      });
    }
    for (const s of live) {
      if (s.node.status !== "dormant") s.spot = null;
      else [s.tx, s.ty] = s.spot ??= this.edgeSpot();
    }
    if (placeNew)
      for (const s of live) if (s.alpha === 0 && s.x === 0 && s.y === 0) [s.x, s.y] = [s.tx, s.ty];
  }

  /** A random point 60 to 140 px inside one of the four edges. */
  edgeSpot(): [number, number] {
    const inset = 60 + this.rand() * 80;
    const along = this.rand();
    const onW = 60 + along * Math.max(0, this.w - 120);
    const onH = 60 + along * Math.max(0, this.h - 120);
    switch (Math.floor(this.rand() * 4)) {
      case 0: return [onW, inset];
      case 1: return [this.w - inset, onH];
      case 2: return [onW, this.h - inset];
      default: return [inset, onH];
    }
  }

  /** Advances the scene to `now`; answers whether anything is still changing. */
  step(now: number, dtMs: number): boolean {
    let busy = false;
    const k = Math.min(1, dtMs / 250);
    for (const [id, s] of this.sprites) {
      s.x += (s.tx - s.x) * k;
      s.y += (s.ty - s.y) * k;
      if (Math.abs(s.tx - s.x) > 0.5 || Math.abs(s.ty - s.y) > 0.5) busy = true;
      let target = 1;
      if (s.goneAt !== null) target = Math.max(0, 1 - (now - s.goneAt) / GONE_FADE_MS);
      else if (s.completedAt !== null && now - s.completedAt > COMPLETED_FADE_AFTER_MS)
        target = Math.max(0, 1 - (now - s.completedAt - COMPLETED_FADE_AFTER_MS) / FADE_MS);
      const before = s.alpha;
      s.alpha = s.goneAt !== null || target < 1 ? Math.min(s.alpha, target) : Math.min(1, s.alpha + dtMs / FADE_MS);
      if (s.alpha !== before) busy = true;
      const faded = s.completedAt !== null && s.alpha === 0 && target === 0;
      if ((s.goneAt !== null && now - s.goneAt >= GONE_FADE_MS) || faded) {
        this.sprites.delete(id);
        if (faded && s.goneAt === null) this.retired.add(id);
        busy = true;
        continue;
      }
      s.ripples = s.ripples.filter((r) => now - r < RIPPLE_MS);
      s.particles = s.particles.filter((p) => now - p.start < PARTICLE_MS);
      if (s.ripples.length || s.particles.length || s.node.status === "running") busy = true;
      if (s.completedAt !== null) busy = true;
    }
    for (const d of this.dots) {
      d.x = (d.x + d.vx * dtMs * 0.06 + this.w) % Math.max(1, this.w);
      d.y = (d.y + d.vy * dtMs * 0.06 + this.h) % Math.max(1, this.h);
    }
    return busy;
  }

  /** The agent whose circle or label is at a point. */
  hit(x: number, y: number): Sprite | null {
    for (const s of [...this.sprites.values()].reverse()) {
      if (s.alpha < 0.2) continue;
      const inCircle = (x - s.x) ** 2 + (y - s.y) ** 2 <= s.r ** 2;
      const inLabel = Math.abs(x - s.x) <= 60 && y >= s.y + s.r && y <= s.y + s.r + 20;
      if (inCircle || inLabel) return s;
    }
    return null;
  }
}

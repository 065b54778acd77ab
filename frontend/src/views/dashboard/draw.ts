// Draws the scene on a 2D canvas.
import { PARTICLE_MS, RIPPLE_MAX_R, RIPPLE_MS, type Scene } from "./scene";
import type { GlyphOf } from "./glyphs";

export interface Palette {
  bg: string;
  dot: string;
  edge: string;
  text: string;
}

export function readPalette(): Palette {
  const dark = document.documentElement.dataset.theme === "dark" ||
    (document.documentElement.dataset.theme !== "light" && window.matchMedia?.("(prefers-color-scheme: dark)").matches);
  return dark
    ? { bg: "#0b1220", dot: "rgba(148,163,184,.35)", edge: "rgba(148,163,184,.45)", text: "#e2e8f0" }
    : { bg: "#f8fafc", dot: "rgba(100,116,139,.25)", edge: "rgba(100,116,139,.45)", text: "#1e293b" };
}

export function drawScene(ctx: CanvasRenderingContext2D, scene: Scene, now: number, pal: Palette, glyphOf: GlyphOf): void {
  const { w, h } = scene;
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = pal.bg;
  ctx.fillRect(0, 0, w, h);
  ctx.fillStyle = pal.dot;
  for (const d of scene.dots) {
    ctx.beginPath();
    ctx.arc(d.x, d.y, d.r, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.strokeStyle = pal.edge;
  ctx.lineWidth = 1.2;
  for (const e of scene.edges) {
    const a = scene.sprites.get(e.from);
    const b = scene.sprites.get(e.to);
    if (!a || !b) continue;
    ctx.globalAlpha = Math.min(a.alpha, b.alpha);
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
  }
  for (const s of scene.sprites.values()) {
    const color = s.node.color;
    ctx.globalAlpha = s.alpha;
    for (const r0 of s.ripples) {
      const p = (now - r0) / RIPPLE_MS;
      ctx.globalAlpha = s.alpha * (1 - p);
      ctx.strokeStyle = color;
      ctx.beginPath();
      ctx.arc(s.x, s.y, s.r + (RIPPLE_MAX_R - s.r) * p, 0, Math.PI * 2);
      ctx.stroke();
    }
    ctx.globalAlpha = s.alpha * (s.node.status === "dormant" ? 0.5 : 1);
    ctx.fillStyle = color;
    ctx.beginPath();
    ctx.arc(s.x, s.y, s.r, 0, Math.PI * 2);
    ctx.fill();
    if (s.node.status === "running") {
      ctx.strokeStyle = color;
      ctx.lineWidth = 2;
      ctx.globalAlpha = s.alpha * (0.5 + 0.5 * Math.sin(now / 250));
      ctx.beginPath();
      ctx.arc(s.x, s.y, s.r + 5, 0, Math.PI * 2);
      ctx.stroke();
      ctx.lineWidth = 1.2;
    }
    if (s.node.status === "error") {
      ctx.strokeStyle = "#dc2626";
      ctx.lineWidth = 3;
      ctx.beginPath();
      ctx.arc(s.x, s.y, s.r + 2, 0, Math.PI * 2);
      ctx.stroke();
      ctx.lineWidth = 1.2;
    }
    ctx.globalAlpha = s.alpha;
    const size = Math.round(s.r * 0.9);
    const glyph = glyphOf(s.node.icon, size);
    if (glyph && "text" in glyph) {
      ctx.font = `${size}px sans-serif`;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(glyph.text, s.x, s.y + 1);
    } else if (glyph) {
      ctx.drawImage(glyph.image, s.x - size / 2, s.y - size / 2, size, size);
    }
    for (const pt of s.particles) {
      const age = (now - pt.start) / PARTICLE_MS;
      const a = pt.phase + (now - pt.start) / 600;
      const orbit = s.r + 12;
      ctx.globalAlpha = s.alpha * Math.max(0, 1 - age);
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.arc(s.x + orbit * Math.cos(a), s.y + orbit * Math.sin(a), 3, 0, Math.PI * 2);
      ctx.fill();
    }
    ctx.globalAlpha = s.alpha;
    ctx.fillStyle = pal.text;
    ctx.font = "12px sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    ctx.fillText(s.node.name, s.x, s.y + s.r + 4, 120);
  }
  ctx.globalAlpha = 1;
}

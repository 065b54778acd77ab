// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { agentGlyph, lineIconMarkup } from "../../ui/AgentIcon";
import { drawScene } from "./draw";
import { glyphSource } from "./glyphs";
import { Scene } from "./scene";
import type { TopoNode } from "./topology";

const node = (id: string, icon: string): TopoNode => ({
  id, name: id, icon, color: "#8b5cf6", status: "idle", is_sub_agent: false, parent_id: null, profile_id: "", conversation_title: "",
  iteration: 0, tools_total: 0, tools_executed: [], elapsed_s: 0,
});

describe("agent icons", () => {
  it.each<[string | undefined | null, string]>([
    ["svg:terminal", "line terminal"],
    ["svg:no-such-icon", "line bot"],
    ["📝", "emoji 📝"],
    ["", "emoji 🤖"],
    // A profile the server sent without an icon.
    [undefined, "emoji 🤖"],
    [null, "emoji 🤖"],
  ])("%j draws as %s", (icon, want) => {
    const g = agentGlyph(icon);
    expect(g.kind === "line" ? `line ${g.name}` : `emoji ${g.text}`).toBe(want);
  });

  it("a line icon's markup is a whole SVG picture in the given colour and size", () => {
    const g = agentGlyph("svg:terminal");
    if (g.kind !== "line") throw new Error("not a line icon");
    const svg = lineIconMarkup(g, "#fff", 48);
    expect(svg).toMatch(/^<svg [^>]*xmlns="http:\/\/www.w3.org\/2000\/svg"/);
    expect(svg).toContain('stroke="#fff"');
    expect(svg).toContain('width="48"');
    expect(svg).toContain('d="m4 17 6-6-6-6"');
  });
});

describe("the canvas draws every agent's icon", () => {
  function record() {
    const calls: Array<[string, unknown[]]> = [];
    const ctx = new Proxy({} as Record<string, unknown>, {
      get: (_t, k: string) => (...args: unknown[]) => void calls.push([k, args]),
      set: () => true,
    }) as unknown as CanvasRenderingContext2D;
    return { ctx, calls };
  }

  it("a line icon as its picture once loaded, an emoji as text", () => {
    const scene = new Scene();
    scene.resize(800, 600);
    scene.update({ nodes: [node("coder", "svg:terminal"), node("writer", "📝")], edges: [], stats: { total_requests: 0, successful: 0, avg_latency_ms: 0 } }, 0);
    const made: Array<{ src: string; complete: boolean; naturalWidth: number; onload: (() => void) | null }> = [];
    let loads = 0;
    const glyphs = glyphSource(() => loads++, "#fff", () => {
      const img = { src: "", complete: false, naturalWidth: 0, onload: null as (() => void) | null };
      made.push(img);
      return img as unknown as HTMLImageElement;
    });
    const pal = { bg: "#fff", dot: "#eee", edge: "#ccc", text: "#111" };

    const first = record();
    drawScene(first.ctx, scene, 0, pal, glyphs);
    expect(first.calls.filter(([k]) => k === "drawImage")).toEqual([]);
    expect(made).toHaveLength(1);
    expect(decodeURIComponent(made[0].src)).toContain('d="m4 17 6-6-6-6"');

    Object.assign(made[0], { complete: true, naturalWidth: 58 });
    made[0].onload?.();
    expect(loads).toBe(1);
    const second = record();
    drawScene(second.ctx, scene, 16, pal, glyphs);
    expect(second.calls.filter(([k]) => k === "drawImage").map(([, a]) => a[0])).toEqual([made[0]]);
    expect(second.calls.some(([k, a]) => k === "fillText" && a[0] === "📝")).toBe(true);
    expect(made).toHaveLength(1);
  });
});

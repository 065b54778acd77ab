// What the canvas draws inside an agent's circle: the emoji as text, or the line icon as a
// picture (its SVG, made once per icon, size and colour; `onLoad` asks for a frame once it is there).
import { agentGlyph, lineIconMarkup } from "../../ui/AgentIcon";

export type NodeGlyph = { text: string } | { image: CanvasImageSource } | null;
export type GlyphOf = (icon: string, size: number) => NodeGlyph;

export function glyphSource(onLoad: () => void, color = "#fff", makeImage: () => HTMLImageElement = () => new Image()): GlyphOf {
  const images = new Map<string, HTMLImageElement>();
  return (icon, size) => {
    const g = agentGlyph(icon);
    if (g.kind === "emoji") return { text: g.text };
    const key = `${g.name} ${size}`;
    let img = images.get(key);
    if (!img) {
      img = makeImage();
      img.onload = onLoad;
      // Twice the drawn size, so the picture stays sharp on a scaled canvas.
      img.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(lineIconMarkup(g, color, size * 2));
      images.set(key, img);
    }
    return img.complete && img.naturalWidth > 0 ? { image: img } : null;
  };
}

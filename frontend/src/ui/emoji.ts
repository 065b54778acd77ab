// Whether the page's fonts can draw an emoji: a missing glyph is drawn as the
// same box as an unassigned code point, so an emoji that draws exactly like one
// is missing. Without a canvas (tests, a headless page) every emoji counts as drawn.
const cache = new Map<string, boolean>();
const SIZE = 24;
const MISSING = "\u{10FFFD}";

function pixels(ctx: CanvasRenderingContext2D, text: string): Uint8ClampedArray {
  ctx.clearRect(0, 0, SIZE, SIZE);
  ctx.fillText(text, SIZE / 2, SIZE / 2);
  return ctx.getImageData(0, 0, SIZE, SIZE).data;
}

function blank(data: Uint8ClampedArray): boolean {
  for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return false;
  return true;
}

function same(a: Uint8ClampedArray, b: Uint8ClampedArray): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** True when `text` (an emoji) draws as something other than an empty box or nothing. */
export function emojiDrawable(text: string, doc: Document | undefined = globalThis.document): boolean {
  if (!text) return false;
  const known = cache.get(text);
  if (known !== undefined) return known;
  let ok = true;
  try {
    const canvas = doc?.createElement("canvas");
    const ctx = canvas?.getContext?.("2d", { willReadFrequently: true }) as CanvasRenderingContext2D | null | undefined;
    if (canvas && ctx && typeof ctx.getImageData === "function") {
      canvas.width = SIZE;
      canvas.height = SIZE;
      ctx.font = `${SIZE - 4}px sans-serif`;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillStyle = "#000";
      const drawn = pixels(ctx, text);
      ok = !blank(drawn) && !same(drawn, pixels(ctx, MISSING));
    }
  } catch {
    ok = true;
  }
  cache.set(text, ok);
  return ok;
}

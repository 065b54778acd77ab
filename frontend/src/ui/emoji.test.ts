import { describe, expect, it } from "vitest";
import { emojiDrawable } from "./emoji";

/** A document whose canvas draws each text as the given pixels (one byte repeated). */
function fakeDoc(draw: Record<string, number>): Document {
  let last = 0;
  const ctx = {
    font: "", textAlign: "", textBaseline: "", fillStyle: "",
    clearRect() { last = 0; },
    fillText(text: string) { last = draw[text] ?? draw.missing; },
    getImageData(_x: number, _y: number, w: number, h: number) { return { data: new Uint8ClampedArray(w * h * 4).fill(last) }; },
  };
  return { createElement: () => ({ width: 0, height: 0, getContext: () => ctx }) } as unknown as Document;
}

describe("emoji drawing", () => {
  const cases: Array<[string, Record<string, number>, boolean]> = [
    ["🤖", { "🤖": 200, missing: 90 }, true], // a colour glyph
    ["🦊", { missing: 90 }, false], // drawn as the same box as an unassigned code point
    ["🐙", { "🐙": 0, missing: 90 }, false], // drawn as nothing
    ["", { missing: 90 }, false],
  ];
  it.each(cases)("%s", (text, draw, want) => expect(emojiDrawable(text, fakeDoc(draw))).toBe(want));

  it("counts an emoji as drawn where there is no canvas", () => {
    const doc = { createElement: () => ({ getContext: () => null }) } as unknown as Document;
    expect(emojiDrawable("🦁", doc)).toBe(true);
  });
});

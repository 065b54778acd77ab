// Views stay apart: no view's code imports another view, and no view's stylesheet styles a
// class that another view's stylesheet also styles (every stylesheet applies to the whole page).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const VIEWS = fileURLToPath(new URL(".", import.meta.url));
const SRC = join(VIEWS, "..");

function files(dir: string, ext: RegExp): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p, ext) : ext.test(n) ? [p] : [];
  });
}

const viewOf = (path: string) => relative(VIEWS, path).split("/")[0];

/** Classes a stylesheet styles: the first class of each compound selector (later ones only qualify it). */
export function styledClasses(css: string): Set<string> {
  const out = new Set<string>();
  const selector = (text: string) => {
    if (text.startsWith("@")) return; // an at-rule's condition
    for (const compound of text.split(/[\s>+~,()]+/)) {
      const m = /^[^.]*\.(-?[A-Za-z_][\w-]*)/.exec(compound);
      if (m) out.add(m[1]);
    }
  };
  let prelude = "";
  for (const ch of css.replace(/\/\*[\s\S]*?\*\//g, "")) {
    if (ch === "{") selector(prelude.trim());
    if (ch === "{" || ch === "}" || ch === ";") prelude = "";
    else prelude += ch;
  }
  return out;
}

describe("view boundaries", () => {
  it("a view imports from ui/, service/, platform/ and i18n/, never from another view", () => {
    const bad: string[] = [];
    for (const f of files(VIEWS, /\.tsx?$/)) {
      if (/\.test\.tsx?$/.test(f) || !relative(VIEWS, f).includes("/")) continue;
      const text = readFileSync(f, "utf8");
      for (const m of text.matchAll(/(?:from|import)\s*\(?\s*["']([^"']+)["']/g)) {
        if (!m[1].startsWith(".")) continue;
        const target = join(f, "..", m[1]);
        if (target.startsWith(VIEWS) && viewOf(target) !== viewOf(f)) bad.push(`${relative(SRC, f)} imports ${m[1]}`);
      }
    }
    expect(bad).toEqual([]);
  });

  it("no two views style the same class", () => {
    const shared = new Set<string>();
    for (const f of [join(SRC, "styles.css"), ...files(join(SRC, "ui"), /\.css$/)])
      styledClasses(readFileSync(f, "utf8")).forEach((c) => shared.add(c));
    const owner = new Map<string, string>();
    const bad: string[] = [];
    for (const f of files(VIEWS, /\.css$/)) {
      const view = viewOf(f);
      for (const c of styledClasses(readFileSync(f, "utf8"))) {
        if (shared.has(c)) continue;
        const first = owner.get(c);
        if (first === undefined) owner.set(c, view);
        else if (first !== view) bad.push(`.${c} in ${first} and ${view}`);
      }
    }
    expect(bad).toEqual([]);
  });

  it("reads the styled classes of a stylesheet", () => {
    const css = `/* .not-this */ .a, .b > .c.mod { x: 1 } @media (max-width: 1px) { .d:hover .e { y: 2 } }
      .f:has(.g .h) .i { z: 3 } @container (min-width: 2px) { .j { w: 4 } }`;
    expect([...styledClasses(css)].sort()).toEqual(["a", "b", "c", "d", "e", "f", "g", "h", "i", "j"]);
  });
});

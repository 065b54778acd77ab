/// <reference types="node" />
// The page fetches nothing from outside at start: its host page and style sheets name no outside host.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const root = join(__dirname, "..");

function cssFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? cssFiles(join(dir, e.name)) : e.name.endsWith(".css") ? [join(dir, e.name)] : [],
  );
}

describe("no outside request at start", () => {
  it("the host page links nothing from an outside host", () => {
    const page = readFileSync(join(root, "index.html"), "utf8");
    expect(page.match(/<link[^>]*href="(https?:)?\/\/[^"]*"/g) ?? []).toEqual([]);
    expect(page.match(/<script[^>]*src="(https?:)?\/\/[^"]*"/g) ?? []).toEqual([]);
  });

  it("no style sheet imports or loads from an outside host", () => {
    const found = cssFiles(join(root, "src")).flatMap((f) =>
      (readFileSync(f, "utf8").match(/(@import[^;]*|url\(\s*["']?)(https?:)?\/\/[^)"';]*/g) ?? []).map((m) => `${f}: ${m}`),
    );
    expect(found).toEqual([]);
  });
});

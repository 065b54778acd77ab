import { describe, expect, it } from "vitest";
import { newestFor } from "./newestOnly";

describe("keyed loads", () => {
  // One load of "a" answers (or fails) after what happened meanwhile.
  const cases: Array<[string, (key: { v: string }, again: () => void) => void, boolean, unknown]> = [
    ["nothing changed: its answer counts", () => {}, false, { value: "answer of a" }],
    ["the screen turned to b, nothing loaded since: dropped", (k) => (k.v = "b"), false, null],
    ["a newer load of a: dropped", (_k, again) => again(), false, null],
    ["its failure while a shows: thrown", () => {}, true, "boom"],
    ["its failure after the screen turned to b: dropped", (k) => (k.v = "b"), true, null],
  ];
  it.each(cases)("%s", async (_n, meanwhile, fails, want) => {
    const key = { v: "a" };
    const answers: Array<(fail: boolean) => void> = [];
    const load = newestFor(() => key.v, (k: string) => new Promise<string>((res, rej) => answers.push((f) => (f ? rej(new Error("boom")) : res(`answer of ${k}`)))));
    const first = load("a").then((r) => r, (e: Error) => e.message);
    meanwhile(key, () => void load("a"));
    answers[0](fails);
    expect(await first).toEqual(want);
  });
});

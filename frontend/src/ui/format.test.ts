import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { formatBytes, formatRelativeTime, formatShortAgo } from "./format";

describe("formatBytes", () => {
  const cases: Array<[number, Parameters<typeof formatBytes>[1], string]> = [
    [0, undefined, "0 B"],
    [1023, undefined, "1023 B"],
    [1024, undefined, "1.0 KB"],
    [1536 * 1024, undefined, "1.5 MB"],
    [5 * 1024 ** 3, undefined, "5.0 GB"],
    [3 * 1024 ** 5, undefined, "3072.0 TB"],
    [1024 * 1024 * 2.25, { unit: "MB" }, "2.3 MB"],
    [512 * 1024 * 1024, { unit: "MB", digits: 0 }, "512 MB"],
    [-5, undefined, "0 B"],
    [Number.NaN, undefined, "0 B"],
  ];
  it.each(cases)("%d %j -> %s", (n, opts, want) => expect(formatBytes(n, opts)).toBe(want));
});

describe("formatRelativeTime", () => {
  const now = 1_700_000_000_000;
  const cases: Array<[number, "zh" | "en", string]> = [
    [-30 * 1000, "en", "30 seconds ago"],
    [-5 * 60 * 1000, "en", "5 minutes ago"],
    [-3 * 3600 * 1000, "zh", "3小时前"],
    [-24 * 3600 * 1000, "en", "yesterday"],
    [2 * 60 * 1000, "en", "in 2 minutes"],
    [-400 * 86400 * 1000, "en", "last year"],
  ];
  it.each(cases)("%d ms (%s) -> %s", (delta, lang, want) => expect(formatRelativeTime(now + delta, now, lang)).toBe(want));
});

describe("formatShortAgo", () => {
  const now = 10_000_000_000;
  afterEach(() => setLanguage("zh"));
  it.each<["zh" | "en", string[]]>([
    ["zh", ["刚刚", "刚刚", "刚刚", "1m", "59m", "1h", "3d"]],
    ["en", ["just now", "just now", "just now", "1m", "59m", "1h", "3d"]],
  ])("%s", async (lang, want) => {
    await setLanguage(lang);
    expect([-60_000, 0, 59_000, 60_000, 3_599_000, 3_600_000, 86_400_000 * 3].map((d) => formatShortAgo(now - d, now))).toEqual(want);
  });
});

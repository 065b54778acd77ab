// Number formatting shared by every view: sizes and relative times.
import { getLanguage, t, type Lang } from "../i18n";

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;
export type ByteUnit = (typeof UNITS)[number];

/**
 * A size in bytes as text. Without a unit the largest unit that keeps the value at
 * 1 or more is used (bytes whole, the others to `digits` decimals, default 1); with
 * `unit` the value is given in that unit.
 */
export function formatBytes(bytes: number, opts: { unit?: ByteUnit; digits?: number } = {}): string {
  const n = Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  const digits = opts.digits ?? 1;
  let i = opts.unit ? UNITS.indexOf(opts.unit) : 0;
  if (!opts.unit) while (i < UNITS.length - 1 && n >= 1024 ** (i + 1)) i++;
  const v = n / 1024 ** i;
  return `${i === 0 && !opts.unit ? Math.round(v) : v.toFixed(digits)} ${UNITS[i]}`;
}

const STEPS: Array<[Intl.RelativeTimeFormatUnit, number]> = [
  ["second", 60],
  ["minute", 60],
  ["hour", 24],
  ["day", 30],
  ["month", 12],
  ["year", Infinity],
];

/** How long ago (or until) `thenMs` is, seen from `nowMs`, in the page's language ("3 分钟前", "3 minutes ago"). */
export function formatRelativeTime(thenMs: number, nowMs: number = Date.now(), lang: Lang = getLanguage()): string {
  const rtf = new Intl.RelativeTimeFormat(lang === "zh" ? "zh-CN" : "en", { numeric: "auto" });
  let v = (thenMs - nowMs) / 1000;
  for (const [unit, size] of STEPS) {
    if (Math.abs(v) < size || unit === "year") return rtf.format(Math.round(v), unit);
    v /= size;
  }
  return rtf.format(Math.round(v), "year");
}

/** The compact form of lists ("just now" under a minute, then "5m", "3h", "2d"), in the page's language;
 * a time ahead of `nowMs` counts as just now. */
export function formatShortAgo(thenMs: number, nowMs: number): string {
  const s = Math.max(0, Math.floor((nowMs - thenMs) / 1000));
  if (s < 60) return t("common.ago.justNow");
  const m = Math.floor(s / 60);
  if (m < 60) return t("common.ago.minutes", { n: m });
  const h = Math.floor(m / 60);
  if (h < 24) return t("common.ago.hours", { n: h });
  return t("common.ago.days", { n: Math.floor(h / 24) });
}

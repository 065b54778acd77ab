// Token statistics: the five requests per period, number and cost formats, the timeline's bars.
import { isStale } from "../../service/backend/connection";

export const PERIODS = ["1d", "3d", "1w", "1m", "6m", "1y"] as const;
export type Period = (typeof PERIODS)[number];
export const DEFAULT_PERIOD: Period = "1d";
export const SESSION_LIMIT = 20;
const TIMEOUT_MS = 5000;

export interface Totals {
  total_tokens: number;
  total_input: number;
  total_output: number;
  request_count: number;
  total_cost: number | null;
}
export interface SummaryRow {
  group_key: string;
  total_tokens: number;
  request_count: number;
  total_cost: number | null;
}
export interface TimelinePoint {
  time_bucket: string;
  total_input: number;
  total_output: number;
  total_tokens: number;
}
export interface SessionRow {
  session_id: string;
  total_tokens: number;
  request_count: number;
  total_cost: number | null;
  endpoints: string | string[] | null;
  last_call: string | null;
}

/** One panel's outcome: its data, or the error of its own request. */
export type Part<T> = { ok: true; data: T } | { ok: false; error: string };

export interface StatsResult {
  total: Part<Totals | null>;
  byEndpoint: Part<SummaryRow[]>;
  byOperation: Part<SummaryRow[]>;
  timeline: Part<TimelinePoint[]>;
  sessions: Part<SessionRow[]>;
  /** Every one of the five requests failed. */
  failed: boolean;
}

export type Fetch = (url: string, init?: RequestInit) => Promise<Response>;
export interface StatsApi {
  base: string;
  request: Fetch;
}

async function getData(api: StatsApi, path: string, query: Record<string, string | number>): Promise<unknown> {
  const qs = new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)])).toString();
  const r = await api.request(`${api.base}${path}?${qs}`, { signal: AbortSignal.timeout(TIMEOUT_MS) });
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  const j = (await r.json()) as { data?: unknown } | null;
  return j && typeof j === "object" ? j.data : undefined;
}

const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as T[]) : []);

function part<T>(r: PromiseSettledResult<unknown>, map: (v: unknown) => T): Part<T> {
  if (r.status === "fulfilled") return { ok: true, data: map(r.value) };
  const e = r.reason;
  return { ok: false, error: e instanceof Error ? e.message : String(e) };
}

export function timelineInterval(period: Period): "hour" | "day" {
  return period === "1d" ? "hour" : "day";
}

/** Runs the five requests of a period in parallel; each panel keeps its own outcome. */
export async function loadStats(api: StatsApi, period: Period): Promise<StatsResult> {
  const settled = await Promise.allSettled([
    getData(api, "/api/stats/tokens/total", { period }),
    getData(api, "/api/stats/tokens/summary", { period, group_by: "endpoint_name" }),
    getData(api, "/api/stats/tokens/summary", { period, group_by: "operation_type" }),
    getData(api, "/api/stats/tokens/timeline", { period, interval: timelineInterval(period) }),
    getData(api, "/api/stats/tokens/sessions", { period, limit: SESSION_LIMIT }),
  ]);
  // Answers of a connection left meanwhile fill no panel.
  const stale = settled.find((r) => r.status === "rejected" && isStale(r.reason));
  if (stale) throw (stale as PromiseRejectedResult).reason;
  return {
    total: part(settled[0], (v) => (v && typeof v === "object" && !Array.isArray(v) ? (v as Totals) : null)),
    byEndpoint: part(settled[1], list<SummaryRow>),
    byOperation: part(settled[2], list<SummaryRow>),
    timeline: part(settled[3], list<TimelinePoint>),
    sessions: part(settled[4], list<SessionRow>),
    failed: settled.every((s) => s.status === "rejected"),
  };
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** 1.2M, 3.4K or the plain number. */
export function formatTokens(v: unknown): string {
  const n = num(v);
  if (Math.abs(n) >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (Math.abs(n) >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(n);
}

/** "-" for none or 0; ¥ with 2 decimals from 1, 4 from 0.01, else 6. */
export function formatCost(v: unknown): string {
  const n = num(v);
  if (n === 0) return "-";
  const a = Math.abs(n);
  const digits = a >= 1 ? 2 : a >= 0.01 ? 4 : 6;
  return `¥${n.toFixed(digits)}`;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** A UTC bucket ("2026-01-02 13:00[:00]") as local "YYYY-MM-DD HH:MM"; short texts as they are. */
export function localBucket(bucket: string): string {
  if (bucket.length <= 10) return bucket;
  const d = new Date(bucket.trim().replace(" ", "T") + (/[zZ]|[+-]\d\d:?\d\d$/.test(bucket) ? "" : "Z"));
  if (Number.isNaN(d.getTime())) return bucket;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export interface Bar {
  point: TimelinePoint;
  /** Share of the chart height, 0..0.9, split into input and output. */
  height: number;
  input: number;
  output: number;
}

/** Bars scaled so the largest total fills 90 % of the chart. */
export function timelineBars(points: TimelinePoint[]): Bar[] {
  const max = Math.max(0, ...points.map((p) => num(p.total_tokens)));
  return points.map((p) => {
    const total = num(p.total_tokens);
    const height = max > 0 ? (total / max) * 0.9 : 0;
    const io = num(p.total_input) + num(p.total_output);
    const inShare = io > 0 ? num(p.total_input) / io : 0;
    return { point: p, height, input: height * inShare, output: height * (io > 0 ? 1 - inShare : 0) };
  });
}

/** Each row's share of the largest row, 0..1. */
export function rowShares(rows: SummaryRow[]): number[] {
  const max = Math.max(0, ...rows.map((r) => num(r.total_tokens)));
  return rows.map((r) => (max > 0 ? num(r.total_tokens) / max : 0));
}

export function endpointsText(v: SessionRow["endpoints"]): string {
  if (Array.isArray(v)) return v.join(", ");
  return typeof v === "string" ? v : "";
}

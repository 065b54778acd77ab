import { describe, expect, it } from "vitest";
import { formatCost, formatTokens, loadStats, localBucket, timelineBars, type StatsApi } from "./tokenStats";

function fakeApi(fail: (path: string, q: URLSearchParams) => boolean = () => false) {
  const calls: string[] = [];
  const api: StatsApi = {
    base: "http://b",
    fetch: async (url) => {
      const u = new URL(url);
      calls.push(`${u.pathname}?${u.searchParams}`);
      if (fail(u.pathname, u.searchParams)) return new Response("boom", { status: 500 });
      const data =
        u.pathname.endsWith("/total") ? { total_tokens: 1500, total_input: 1000, total_output: 500, request_count: 3, total_cost: 0.005 }
        : u.pathname.endsWith("/summary") ? [{ group_key: u.searchParams.get("group_by"), total_tokens: 10, request_count: 1, total_cost: 0 }]
        : u.pathname.endsWith("/timeline") ? [{ time_bucket: "2026-01-01 10:00:00", total_input: 1, total_output: 1, total_tokens: 2 }]
        : [{ session_id: "s1", total_tokens: 9, request_count: 1, total_cost: 1, endpoints: ["a"], last_call: null }];
      return Response.json({ data });
    },
  };
  return { api, calls };
}

describe("token statistics", () => {
  it.each([
    [0, "-"], [null, "-"], [undefined, "-"], [1, "¥1.00"], [12.345, "¥12.35"], [0.5, "¥0.5000"], [0.01, "¥0.0100"],
    [0.005, "¥0.005000"], [0.0099999, "¥0.010000"],
  ])("cost %s is %s", (v, want) => expect(formatCost(v)).toBe(want));

  it.each([
    [0, "0"], [999, "999"], [1000, "1.0K"], [1550, "1.6K"], [999_999, "1000.0K"], [1_000_000, "1.0M"], [2_340_000, "2.3M"], ["x", "0"],
  ])("tokens %s are %s", (v, want) => expect(formatTokens(v)).toBe(want));

  it("asks the five parts with their parameters", async () => {
    for (const [period, interval] of [["1d", "hour"], ["1w", "day"]] as const) {
      const { api, calls } = fakeApi();
      await loadStats(api, period);
      expect(calls.sort()).toEqual([
        `/api/stats/tokens/sessions?period=${period}&limit=20`,
        `/api/stats/tokens/summary?period=${period}&group_by=endpoint_name`,
        `/api/stats/tokens/summary?period=${period}&group_by=operation_type`,
        `/api/stats/tokens/timeline?period=${period}&interval=${interval}`,
        `/api/stats/tokens/total?period=${period}`,
      ].sort());
    }
  });

  it("keeps the other parts when one request fails, and fails only when all do", async () => {
    const one = await loadStats(fakeApi((p, q) => q.get("group_by") === "operation_type").api, "1d");
    expect(one.failed).toBe(false);
    expect(one.byOperation.ok).toBe(false);
    expect([one.total.ok, one.byEndpoint.ok, one.timeline.ok, one.sessions.ok]).toEqual([true, true, true, true]);
    const all = await loadStats(fakeApi(() => true).api, "1d");
    expect(all.failed).toBe(true);
  });

  it("scales the largest bar to 90 % and splits it into input and output", () => {
    const bars = timelineBars([
      { time_bucket: "a", total_input: 30, total_output: 10, total_tokens: 40 },
      { time_bucket: "b", total_input: 0, total_output: 20, total_tokens: 20 },
      { time_bucket: "c", total_input: 0, total_output: 0, total_tokens: 0 },
    ]);
    expect(bars.map((b) => +b.height.toFixed(3))).toEqual([0.9, 0.45, 0]);
    expect(+bars[0].input.toFixed(3)).toBe(0.675);
    expect(+bars[1].output.toFixed(3)).toBe(0.45);
    expect(timelineBars([]).length).toBe(0);
  });

  it("shows UTC buckets in local time, short ones as they are", () => {
    const d = new Date(Date.UTC(2026, 0, 2, 13, 5));
    const pad = (n: number) => String(n).padStart(2, "0");
    const want = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
    expect(localBucket("2026-01-02 13:05:00")).toBe(want);
    expect(localBucket("2026-01-02")).toBe("2026-01-02");
    expect(localBucket("not a date at all")).toBe("not a date at all");
  });
});

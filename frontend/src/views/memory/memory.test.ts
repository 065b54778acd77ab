import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeClient } from "../../service/fakeViewClient";
import { ReviewRunner, deleteConfirmText, endMessage, loadMemories, newestOnly, progressView, readProgress, toggleAll, type ReviewProgress } from "./memory";

describe("progress", () => {
  it.each<[string, ReviewProgress, { percent: number; label: string; counts: string; waiting: boolean }]>([
    ["before batches are known", { status: "running" }, { percent: 0, label: "准备中...", counts: "0/0 条记忆", waiting: false }],
    ["waiting for the model", { status: "running", phase: "llm_calling", batch: 1, total_batches: 4, processed: 20, total_memories: 80 },
      { percent: 37.5, label: "正在审查第 2/4 批", counts: "20/80 条记忆", waiting: true }],
    ["between batches", { status: "running", phase: "applying", batch: 2, total_batches: 4, processed: 40, total_memories: 80 },
      { percent: 50, label: "已完成 2/4 批", counts: "40/80 条记忆", waiting: false }],
  ])("%s", (_n, p, want) => expect(progressView(p)).toEqual(want));

  it("reads the bare object and the one under progress alike", () => {
    const bare = { status: "running", batch: 1, total_batches: 2 };
    expect(readProgress({ progress: bare })).toEqual(readProgress(bare));
    expect(readProgress({}).status).toBe("idle");
  });

  it.each<[string, ReviewProgress, { ok: boolean; text: string } | null]>([
    ["done, no errors: no error count", { status: "done", report: { deleted: 1, updated: 2, merged: 3, kept: 4, errors: 0 } },
      { ok: true, text: "LLM 审查完成：删除 1，更新 2，合并 3，保留 4" }],
    ["done with errors", { status: "done", report: { deleted: 1, kept: 4, errors: 2 } }, { ok: true, text: "LLM 审查完成：删除 1，更新 0，合并 0，保留 4，错误 2" }],
    ["done without report", { status: "done" }, null],
    ["cancelled", { status: "cancelled" }, { ok: true, text: "审查已取消（已处理的部分生效）" }],
    ["error", { status: "error", error: "quota" }, { ok: false, text: "审查出错：quota" }],
    ["error without text", { status: "error" }, { ok: false, text: "审查出错：未知错误" }],
  ])("%s", (_n, p, want) => expect(endMessage(p)).toEqual(want));
});

describe("list and deletion texts", () => {
  it("sends search and type only when set", async () => {
    const c = fakeClient({ "GET /api/memories": { memories: [] }, "GET /api/memories?search=tea&type=fact": { memories: [{ id: "1" }] } });
    await loadMemories(c, "  ", "");
    expect(await loadMemories(c, "tea", "fact")).toEqual([{ id: "1" }]);
    expect(c.calls.map((x) => x.path)).toEqual(["/api/memories", "/api/memories?search=tea&type=fact"]);
  });
  it("confirmation quotes the content cut to 40 characters", () => {
    expect(deleteConfirmText("short")).toBe('确定删除这条记忆？\n\n"short"');
    expect(deleteConfirmText("x".repeat(41))).toBe(`确定删除这条记忆？\n\n"${"x".repeat(40)}..."`);
  });
  it("select-all toggles off when everything is selected", () => {
    expect([...toggleAll(new Set(["a"]), ["a", "b"])]).toEqual(["a", "b"]);
    expect([...toggleAll(new Set(["a", "b"]), ["a", "b"])]).toEqual([]);
  });
});

describe("review runner", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const rig = (statuses: unknown[], start: unknown = { status: "started" }) => {
    const seen: string[] = [];
    const progress: Array<ReviewProgress | null> = [];
    let ends = 0;
    const c = fakeClient({
      "POST /api/memories/review": start,
      "GET /api/memories/review/status": () => statuses.shift() ?? { status: "running" },
      "POST /api/memories/review/cancel": { status: "ok" },
    });
    const r = new ReviewRunner({
      client: c, onProgress: (p) => progress.push(p), onEnd: () => (ends += 1), info: (s) => seen.push(`info ${s}`), error: (s) => seen.push(`error ${s}`),
    });
    return { r, c, seen, progress, ends: () => ends };
  };

  it("starts, polls every 2 s and stops at the end with the report", async () => {
    const x = rig([{ status: "running", batch: 0, total_batches: 2 }, { progress: { status: "done", report: { deleted: 1, updated: 0, merged: 0, kept: 5 } } }]);
    await x.r.start();
    expect(x.progress[0]).toEqual({ status: "running" });
    expect(x.c.calls.find((c) => c.path === "/api/memories/review")?.timeoutMs).toBe(10000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(x.progress.at(-1)).toMatchObject({ total_batches: 2 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(x.seen).toEqual(["info LLM 审查完成：删除 1，更新 0，合并 0，保留 5"]);
    expect([x.progress.at(-1), x.ends(), x.r.polling]).toEqual([null, 1, false]);
    await vi.advanceTimersByTimeAsync(10000);
    expect(x.c.calls.filter((c) => c.path.startsWith("/api/memories/review/status"))).toHaveLength(2);
  });

  it("a review already running is reported and followed", async () => {
    const x = rig([{ status: "cancelled" }], { status: "already_running" });
    await x.r.start();
    await vi.advanceTimersByTimeAsync(2000);
    expect(x.seen).toEqual(["info 审查任务已在运行中", "info 审查已取消（已处理的部分生效）"]);
  });

  it("a failed start returns to idle with the error", async () => {
    const x = rig([], new Error("HTTP 500: boom"));
    await x.r.start();
    expect([x.progress, x.seen, x.r.polling]).toEqual([[{ status: "running" }, null], ["error HTTP 500: boom"], false]);
  });

  it("picks up a review started elsewhere (3 s time-out) and leaves an idle one", async () => {
    const x = rig([{ status: "running", batch: 1, total_batches: 3 }]);
    await x.r.pickUp();
    expect([x.r.polling, x.c.calls[0].timeoutMs]).toEqual([true, 3000]);
    x.r.stop();
    const y = rig([{ status: "idle" }]);
    await y.r.pickUp();
    expect(y.r.polling).toBe(false);
  });

  it.each([["idle"], ["paused"], [undefined]])("a status %s, neither running nor ended, stops the polling and frees the button", async (status) => {
    const x = rig([{ status: "running", batch: 0, total_batches: 2 }, { status }]);
    await x.r.start();
    await vi.advanceTimersByTimeAsync(4000);
    expect([x.r.polling, x.progress.at(-1)]).toEqual([false, null]);
    await vi.advanceTimersByTimeAsync(10000);
    expect(x.c.calls.filter((c) => c.path.startsWith("/api/memories/review/status"))).toHaveLength(2);
  });

  it("cancel says so; a failed cancel says that", async () => {
    const x = rig([]);
    await x.r.cancel();
    const y = new ReviewRunner({ client: fakeClient({}), onProgress: () => {}, onEnd: () => {}, info: () => {}, error: (s) => x.seen.push(`error ${s}`) });
    await y.cancel();
    expect(x.seen).toEqual(["info 正在取消审查...", "error 取消请求失败"]);
  });
});

describe("search answers", () => {
  it("an older, slower answer never replaces the newer text's result", async () => {
    const waits: Record<string, (v: string[]) => void> = {};
    const load = newestOnly((q: string) => new Promise<string[]>((r) => (waits[q] = r)));
    const older = load("te");
    const newer = load("tea");
    waits.tea(["tea"]);
    waits.te(["te", "tea"]);
    expect([await older, await newer]).toEqual([null, { value: ["tea"] }]);
  });

  it("an older failure is dropped, the newest one is thrown", async () => {
    let n = 0;
    const load = newestOnly(async () => {
      n += 1;
      throw new Error(`fail ${n}`);
    });
    const older = load();
    await expect(load()).rejects.toThrow("fail 2");
    expect(await older).toBeNull();
  });
});

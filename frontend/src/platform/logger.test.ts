import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buildExportText, createLogger, exportFileName, formatRecord, type LogRecord } from "./logger";

const quiet = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };

function setup(capacity = 500, send?: (lines: string[]) => Promise<unknown>) {
  const sent: string[][] = [];
  const logger = createLogger({
    capacity,
    console: quiet,
    send: send ?? (async (lines) => void sent.push(lines)),
  });
  return { logger, sent };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("line format", () => {
  const ts = new Date(2026, 0, 2, 3, 4, 5, 6).getTime();
  const cases: Array<[LogRecord, string]> = [
    [{ ts, level: "info", tag: "Boot", message: "Application starting" }, "[03:04:05.006] [INFO ] [Boot] Application starting"],
    [{ ts, level: "error", tag: "WS", message: "x", extra: { a: 1 } }, '[03:04:05.006] [ERROR] [WS] x {"a":1}'],
    [{ ts, level: "warn", tag: "App", message: "y", extra: {} }, "[03:04:05.006] [WARN ] [App] y"],
  ];
  it.each(cases)("%j", (r, want) => expect(formatRecord(r)).toBe(want));
});

describe("delivery", () => {
  it("ten queued lines deliver at once; the eleventh waits", async () => {
    const { logger, sent } = setup();
    for (let i = 0; i < 11; i++) logger.warn("T", `m${i}`);
    await Promise.resolve();
    expect(sent).toHaveLength(1);
    expect(sent[0]).toHaveLength(10);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sent).toHaveLength(2);
    expect(sent[1][0]).toContain("m10");
  });

  it("an error is delivered at once; a lone info after 5 s", async () => {
    const { logger, sent } = setup();
    logger.error("T", "bad");
    await Promise.resolve();
    expect(sent).toHaveLength(1);
    logger.info("T", "fine");
    await vi.advanceTimersByTimeAsync(4999);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toHaveLength(2);
  });

  it("debug records are neither buffered nor printed", () => {
    const printed: unknown[] = [];
    const logger = createLogger({ capacity: 10, send: async () => {}, console: { ...quiet, debug: (...a: unknown[]) => printed.push(a) } });
    logger.debug("T", "hidden");
    expect(logger.getBufferedLogs()).toHaveLength(0);
    expect(printed).toHaveLength(0);
  });

  it("a failed delivery loses its lines and never throws; one delivery at a time", async () => {
    let release!: () => void;
    const calls: string[][] = [];
    const { logger } = setup(500, (lines) => {
      calls.push(lines);
      if (calls.length > 1) return Promise.reject(new Error("down"));
      return new Promise<void>((_, reject) => (release = () => reject(new Error("down"))));
    });
    logger.error("T", "a");
    logger.error("T", "b"); // a delivery is running: b waits
    expect(calls).toHaveLength(1);
    release();
    await vi.advanceTimersByTimeAsync(0);
    await logger.flush();
    expect(calls.map((c) => c.length)).toEqual([1, 1]);
    expect(calls[1][0]).toContain("] b");
  });

  describe("records made during a delivery go out after it, with no further record", () => {
    const cases: Array<{ name: string; during: (l: ReturnType<typeof setup>["logger"]) => void; lines: number }> = [
      { name: "an error record", during: (l) => l.error("T", "late"), lines: 1 },
      { name: "the tenth queued line", during: (l) => { for (let i = 0; i < 10; i++) l.warn("T", `late${i}`); }, lines: 10 },
      { name: "a lone info record (its timer)", during: (l) => l.info("T", "late"), lines: 1 },
    ];
    it.each(cases)("$name", async ({ during, lines }) => {
      const sent: string[][] = [];
      let release!: () => void;
      const { logger } = setup(500, (batch) => {
        sent.push(batch);
        return sent.length === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
      });
      logger.error("T", "first");
      during(logger);
      expect(sent).toHaveLength(1);
      release();
      await vi.advanceTimersByTimeAsync(5000);
      expect(sent.map((b) => b.length)).toEqual([1, lines]);
      expect(sent[1][0]).toContain("late");
      // Nothing is left behind for a later record to carry.
      await vi.advanceTimersByTimeAsync(60000);
      expect(sent).toHaveLength(2);
    });
  });

  it("the ring buffer keeps the newest records", () => {
    const { logger } = setup(500);
    for (let i = 0; i < 600; i++) logger.info("T", `m${i}`);
    const buf = logger.getBufferedLogs();
    expect(buf).toHaveLength(500);
    expect(buf[0].message).toBe("m100");
    expect(logger.getBufferedText().split("\n")).toHaveLength(500);
  });
});

describe("export", () => {
  const rec: LogRecord = { ts: 0, level: "info", tag: "A", message: "m" };
  const base = { date: new Date(Date.UTC(2026, 11, 13, 9, 5)), platform: "web", version: "1.2.3", server: "", userAgent: "UA" };

  it("header, backend sections and entry count", () => {
    const text = buildExportText({ ...base, backend: null, records: Array(500).fill(rec) });
    const lines = text.split("\n");
    expect(lines.slice(0, 5)).toEqual([
      "====== Brivok Log Export ======",
      "Date: 2026-12-13T09:05:00.000Z",
      "Platform: web",
      "App Version: 1.2.3",
      "User Agent: UA",
    ]);
    expect(lines).toContain("(backend unreachable)");
    expect(lines).toContain("====== Frontend Logs (500 entries) ======");
    expect(buildExportText({ ...base, server: "http://h", backend: { backend: "", frontend: "" }, records: [] })).toContain(
      "Server: http://h\nUser Agent: UA\n\n====== Backend Logs ======\n(empty)\n",
    );
  });

  it("file name in local time", () => {
    expect(exportFileName(new Date(2026, 2, 4, 5, 6))).toBe("brivok-logs-20260304-0506.log");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startPolling } from "./poll";

describe("polling", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs every period, never overlaps a slow run, and stops", async () => {
    let calls = 0;
    let release: () => void = () => {};
    const stop = startPolling(() => {
      calls += 1;
      return new Promise<void>((r) => (release = r));
    }, 1000);
    await vi.advanceTimersByTimeAsync(3500);
    expect(calls).toBe(1);
    release();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(2);
    release();
    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toBe(2);
  });
});

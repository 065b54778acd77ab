import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startPolling, type Visibility } from "./poll";

/** A page whose visibility the test switches. */
function page(hidden = false) {
  const subs = new Set<() => void>();
  const v: Visibility & { set(h: boolean): void; listeners(): number } = {
    hidden: () => hidden,
    subscribe: (f) => {
      subs.add(f);
      return () => subs.delete(f);
    },
    set: (h) => {
      hidden = h;
      subs.forEach((f) => f());
    },
    listeners: () => subs.size,
  };
  return v;
}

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

  it("stops while the page is hidden, runs at once when shown and keeps its period from there", async () => {
    const v = page();
    let calls = 0;
    const stop = startPolling(() => void calls++, 1000, undefined, v);
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toBe(2);
    v.set(true);
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls).toBe(2);
    expect(vi.getTimerCount()).toBe(0);
    v.set(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(3);
    await vi.advanceTimersByTimeAsync(999);
    expect(calls).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(4);
    stop();
    expect(v.listeners()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ["a 'shown' report while already shown neither runs nor starts a second timer", [false, false], 1],
    ["a page hidden at the start waits for its first showing", [], 0],
  ])("%s", async (_name, reports, timers) => {
    const hiddenAtStart = reports.length === 0;
    const v = page(hiddenAtStart);
    let calls = 0;
    startPolling(() => void calls++, 1000, undefined, v);
    for (const h of reports) v.set(h);
    expect(vi.getTimerCount()).toBe(timers);
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls).toBe(hiddenAtStart ? 0 : 3);
  });
});

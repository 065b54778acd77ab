// Tests wait for a state, never for a moment.
import { act } from "react";
import { expect, vi } from "vitest";

/** Until `ok()` holds on the rendered page, letting React settle between looks. */
export const untilRendered = (ok: () => boolean, what?: string, timeout = 20_000) =>
  vi.waitFor(
    async () => {
      await act(async () => {});
      expect(ok(), what).toBe(true);
    },
    { timeout, interval: 20 },
  );

/** Until `fn()` gives a true value, outside React. */
export const until = async (what: string, fn: () => unknown, ms = 20_000) => {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
};

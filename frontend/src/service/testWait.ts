// Tests wait for a state, never for a moment.
import { act } from "react";
import { expect } from "vitest";

/**
 * Until `ok()` holds on the rendered page. The test waits inside act(): what the page receives
 * meanwhile (answers of loopback servers, socket messages, its timers) updates React within the
 * scope, and React renders it as the scope ends, before the next look.
 */
export async function untilRendered(ok: () => boolean, what?: string, timeout = 20_000): Promise<void> {
  const end = Date.now() + timeout;
  await act(async () => {});
  while (!ok()) {
    if (Date.now() > end) {
      expect(ok(), what).toBe(true);
      return;
    }
    await act(() => new Promise<void>((r) => setTimeout(r, 20)));
  }
}

/** Until `fn()` gives a true value, outside React. */
export const until = async (what: string, fn: () => unknown, ms = 20_000) => {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
};

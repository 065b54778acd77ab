// The idle guard of an answer under the chat tests' fast timers. A loaded machine may hold the page
// up for seconds between the send and the answer's first piece; the guard stands for minutes of
// silence and must not end the answer then. The page's timers run on a clock the case moves, so
// the hold-up comes before the first piece whatever the machine's load; sockets stay real.
import { afterEach, describe, expect, it, vi } from "vitest";
import { IDLE_MS } from "./controller";
import { sse } from "./testBackend";
import { SCALE, last, setup, streamingDone, teardown } from "./testController";

afterEach(async () => {
  vi.useRealTimers();
  await teardown();
});

const turn = () => new Promise((r) => setImmediate(r));

/** Waits on the real clock for `fn`; with `frames`, the page's clock moves on a frame at a time meanwhile. */
async function settle(fn: () => unknown, frames: boolean): Promise<void> {
  const end = Date.now() + 15_000;
  while (!fn()) {
    if (Date.now() > end) throw new Error("timed out");
    if (frames) await vi.advanceTimersByTimeAsync(5);
    await turn();
  }
}

describe("an answer's idle guard under the tests' timers", () => {
  // How long the page is held up before the first piece, and what the answer shows in the end.
  // Seconds: longer than the guard would last were it sped up like the other timers.
  const cases: Array<[string, number, string]> = [
    ["a machine that holds the page up for seconds: the answer goes on", IDLE_MS / SCALE + 1000, "回答"],
    ["a server silent for the guard's whole time: the answer ends without it", IDLE_MS, ""],
  ];
  it.each(cases)("%s", async (_n, heldUp, shown) => {
    let asked = false;
    const { ctl, b } = await setup({
      "POST /api/chat": () => {
        asked = true;
        return { stream: [], hold: true };
      },
    });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    ctl.newConversation();
    expect(ctl.submit("问题")).toBe(true);
    await settle(() => asked, false);
    vi.advanceTimersByTime(heldUp);
    await turn();
    b.release(sse({ type: "text_delta", content: "回答" }) + sse({ type: "done" }));
    await settle(() => streamingDone(ctl), true);
    expect(last(ctl)).toMatchObject({ role: "assistant", content: shown });
  });
});

import { describe, expect, it } from "vitest";
import { recoverAnswer } from "./recovery";
import type { Message } from "./types";

const asst = (content: string, timestamp = 100): Message => ({ id: "h", role: "assistant", content, timestamp });

function harness(history: Array<Message[] | Error>) {
  let current = "部分";
  const sleeps: number[] = [];
  const logs: string[] = [];
  let i = 0;
  const polls = recoverAnswer(
    {
      fetchHistory: async () => {
        const h = history[Math.min(i++, history.length - 1)];
        if (h instanceof Error) throw h;
        return h;
      },
      currentLength: () => current.length,
      apply: (m) => (current = m.content),
      sleep: async (ms) => void sleeps.push(ms),
      cancelled: () => false,
      log: (m) => logs.push(m),
    },
    3000,
    50,
  );
  return { polls, sleeps, logs, get current() { return current; } };
}

describe("recovery polling", () => {
  it("stops after five polls in a row without growth and logs it", async () => {
    const h = harness([[asst("部")]]);
    expect(await h.polls).toBe(5);
    expect(h.sleeps).toEqual([3000, 3000, 3000, 3000, 3000]);
    expect(h.logs).toEqual(["SSE recovery polling exhausted"]);
  });

  it("growth resets the count; the text is filled from the newest answer since the send", async () => {
    const grow = (n: number) => [{ ...asst("旧回答很长很长很长很长", 10) }, asst("部分" + "多".repeat(n))];
    const h = harness([grow(1), new Error("down"), grow(2), grow(2), grow(2), grow(2), grow(2), grow(3)]);
    expect(await h.polls).toBe(13); // the last growth at poll 8, then five without
    expect(h.current).toBe("部分多多多");
    expect(h.logs).toEqual([]);
  });

  it("never more than 40 polls, spaced 3 s, 5 s, then 8 s", async () => {
    let n = 0;
    const sleeps: number[] = [];
    const polls = await recoverAnswer(
      {
        fetchHistory: async () => [asst("x".repeat(++n + 10))],
        currentLength: () => n + 9,
        apply: () => {},
        sleep: async (ms) => void sleeps.push(ms),
        cancelled: () => false,
        log: () => {},
      },
      4000,
      0,
    );
    expect(polls).toBe(40);
    expect(sleeps[0]).toBe(4000);
    expect(sleeps.slice(1, 10)).toEqual(Array(9).fill(3000));
    expect(sleeps.slice(10, 20)).toEqual(Array(10).fill(5000));
    expect(sleeps.slice(20)).toEqual(Array(20).fill(8000));
  });
});

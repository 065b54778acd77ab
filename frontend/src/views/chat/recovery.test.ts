import { describe, expect, it } from "vitest";
import { recoveryCandidate } from "./conversations";
import { recoverAnswer } from "./recovery";
import { mapHistoryMessage } from "./stream";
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

describe("the answer recovery takes", () => {
  const now = Date.now();
  /** A history as the backend stores it, mapped as the page maps it; `ts` in seconds, absent when not stored. */
  const history = (rows: Array<[string, string, number?]>) =>
    rows.map(([role, content, ts], i) => mapHistoryMessage({ id: `m${i}`, role, content, ...(ts === undefined ? {} : { timestamp: ts }) }, i, now));
  const ahead = now / 1000 + 600;
  const cases: Array<[string, Array<[string, string, number?]>, string | undefined]> = [
    ["stored messages without times: the previous exchange is not taken", [["user", "第一问"], ["assistant", "第一个回答"]], undefined],
    ["a server clock ahead of the page: the previous exchange is not taken", [["user", "第一问", ahead], ["assistant", "第一个回答", ahead]], undefined],
    ["the question stored without its answer yet", [["user", "第一问"], ["assistant", "第一个回答"], ["user", "第二问"]], undefined],
    ["an answer of a later question is not this one's", [["user", "第二问"], ["user", "第三问"], ["assistant", "第三个回答"]], undefined],
    ["the answer after the question, without times", [["user", "第一问"], ["assistant", "第一个回答"], ["user", "第二问"], ["assistant", "第二个回答"]], "第二个回答"],
    ["the answer after the question, server clock ahead", [["user", "第一问", ahead], ["assistant", "第一个回答", ahead], ["user", "第二问", ahead], ["assistant", "第二个回答", ahead]], "第二个回答"],
    ["a history without questions is searched by time", [["assistant", "回答", ahead]], "回答"],
  ];
  it.each(cases)("%s", (_n, rows, want) => {
    expect(recoveryCandidate(history(rows), now - 1000, "第二问")?.content).toBe(want);
  });
});

import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { ThinkingChain } from "./ThinkingChain";
import type { ChainGroup } from "./types";

const group = (over: Partial<ChainGroup>): ChainGroup => ({ iteration: 1, entries: [], toolCalls: [], hasThinking: false, durationMs: 0, collapsed: false, ...over });
const render = (groups: ChainGroup[], streaming: boolean) =>
  renderToStaticMarkup(<ThinkingChain groups={groups} streaming={streaming} onToggle={() => {}} onExpandAll={() => {}} onSkip={() => {}} />);

describe("thinking chain headers", () => {
  const tool = { kind: "tool_start" as const, toolId: "t", tool: "read_file", args: {}, description: "Read a.txt", status: "running" as const };
  const cases: Array<[string, ChainGroup[], boolean, string[], string[]]> = [
    ["the last group of a streaming answer is processing, with a skip button on a running step",
      [group({ entries: [tool] })], true, ["处理中...", "Read a.txt", 'title="跳过此步骤"'], ["已处理"]],
    ["a finished group with thinking tells the time", [group({ hasThinking: true, durationMs: 2345, entries: [{ kind: "thinking", content: "想" }] })], false, ["思考了 2.3 秒", "想"], []],
    ["a group without entries shows only the processed line", [group({}), group({ iteration: 2, collapsed: true })], false, ["已处理"], ["已折叠"]],
    ["all folded after the end: one summary line with the entry count",
      [group({ collapsed: true, entries: [{ kind: "text", content: "a" }] }), group({ collapsed: true, entries: [{ kind: "compressed", beforeTokens: 9000, afterTokens: 2000 }] })],
      false, ["已折叠 2 个步骤"], ["上下文压缩"]],
    ["a compression entry", [group({ entries: [{ kind: "compressed", beforeTokens: 9400, afterTokens: 2000 }] })], false, ["上下文压缩: 9k → 2k tokens"], []],
  ];
  it.each(cases)("%s", (_n, groups, streaming, has, hasNot) => {
    const html = render(groups, streaming);
    for (const s of has) expect(html).toContain(s);
    for (const s of hasNot) expect(html).not.toContain(s);
  });
});

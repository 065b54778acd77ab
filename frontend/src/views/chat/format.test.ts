import { afterEach, describe, expect, it } from "vitest";
import { compressedText, contextGauge, fileName, formatSize, toolDescription, visibleAnswer } from "./format";
import { setLanguage, translate } from "../../i18n";
import { parseSlash, runCommand } from "./commands";
import { progressLine } from "./orgs";

describe("tool descriptions", () => {
  const cases: Array<[string, Record<string, unknown>, string]> = [
    ["read_file", { path: "C:\\work\\src\\main.py" }, "Read main.py"],
    ["read_file", { file: "/a/b/c.txt" }, "Read c.txt"],
    ["grep", { pattern: "x".repeat(70), path: "/src/app" }, `Grepped ${"x".repeat(60)} in app`],
    ["search_files", { query: "TODO" }, "Grepped TODO"],
    ["web_search", { query: "q".repeat(60) }, `Searched: "${"q".repeat(50)}"`],
    ["run_code", { code: "print(1)" }, "Executed code"],
    ["create_plan", { task_summary: "s".repeat(50) }, `Created plan: ${"s".repeat(40)}`],
    ["update_plan_step", { step_index: 2 }, "Updated plan step 2"],
    ["write_file", { path: "/x/y.md" }, "Wrote y.md"],
    ["edit_file", { path: "y.md" }, "Edited y.md"],
    ["list_dir", {}, "Listed ."],
    ["list_files", { directory: "/home/u/docs/" }, "Listed docs"],
    ["browser_navigate", { url: "https://example.org/" + "p".repeat(60) }, `Navigated to ${("https://example.org/" + "p".repeat(60)).slice(0, 50)}`],
    ["browser_screenshot", {}, "Took screenshot"],
    ["ask_user", { question: "要继续吗？" }, 'Asked: "要继续吗？"'],
    ["custom_tool", { a: 1, b: 2, c: 3, d: 4 }, "custom_tool(a, b, c)"],
    ["custom_tool", {}, "custom_tool()"],
  ];
  it.each(cases)("%s %j", (tool, args, want) => expect(toolDescription(tool, args)).toBe(want));
});

describe("display helpers", () => {
  it("cuts the answer before a summary marker line", () => {
    expect(visibleAnswer("答案\n[执行摘要]\n细节")).toBe("答案");
    expect(visibleAnswer("答案\n[子Agent工作总结] x")).toBe("答案");
    expect(visibleAnswer("[执行摘要] 开头就是摘要")).toBe("");
    expect(visibleAnswer("正文里提到 [执行摘要] 不算")).toBe("正文里提到 [执行摘要] 不算");
  });

  it("sizes, compression and the context gauge", () => {
    expect(formatSize(1048576)).toBe("1024.0 KB");
    expect(formatSize(1048577 * 2)).toBe("2.0 MB");
    expect(compressedText(12_400, 3_600)).toBe("上下文压缩: 12k → 4k tokens");
    expect(fileName("a\\b\\c")).toBe("c");
    expect(contextGauge(96_000, 100_000)).toMatchObject({ color: "red", tooltip: "96.0% · 已用上下文 96.0K / 100.0K" });
    expect(translate("en", "chat.contextUsed", { pct: "96.0", used: "96.0K", limit: "100.0K" })).toBe("96.0% · 96.0K / 100.0K context used");
    expect(contextGauge(85, 100)?.color).toBe("amber");
    expect(contextGauge(51, 100)?.color).toBe("blue");
    expect(contextGauge(50, 100)?.color).toBe("grey");
    expect(contextGauge(300, 100)?.ratio).toBe(1);
    expect(contextGauge(null, 100)).toBeNull();
  });
});

import { pieces, splitBlocks } from "./blocks";

describe("answer blocks", () => {
  it("splits at blank lines outside code fences", () => {
    expect(splitBlocks("a\nb\n\n\nc")).toEqual(["a\nb", "c"]);
    expect(splitBlocks("x\n\n```py\na = 1\n\nb = 2\n```\n\ny")).toEqual(["x", "```py\na = 1\n\nb = 2\n```", "y"]);
    expect(splitBlocks("~~~\n\n~~~")).toEqual(["~~~\n\n~~~"]);
    expect(splitBlocks("")).toEqual([]);
    expect(splitBlocks("| a |\n|---|\n| 1 |")).toEqual(["| a |\n|---|\n| 1 |"]);
  });

  it("pieces cut after a line feed or blank; appending text changes only the last piece", () => {
    const words = Array.from({ length: 3000 }, (_, i) => `w${i}`).join(" ");
    const a = pieces(words, 100);
    const b = pieces(words + " more words here", 100);
    expect(a.join("")).toBe(words);
    expect(a.every((p) => p.length <= 100)).toBe(true);
    expect(a.slice(0, -1).every((p) => p.endsWith(" "))).toBe(true);
    expect(b.slice(0, a.length - 1)).toEqual(a.slice(0, -1));
    expect(pieces("line\n".repeat(60), 100).slice(0, -1).every((p) => p.endsWith("\n"))).toBe(true);
    expect(pieces("x".repeat(250), 100).map((p) => p.length)).toEqual([100, 100, 50]);
  });
});

describe("the chat's own texts follow the page's language", () => {
  const run = (line: string) => {
    const out: string[] = [];
    const p = parseSlash(line)!;
    runCommand(p.id, p.arg, {
      endpoints: [], setEndpoint: () => {}, planMode: false, setPlanMode: () => {}, clear: () => {}, setInput: (s) => void out.push(s),
      orgs: [], orgMode: false, orgId: null, setOrg: () => {}, thinkingMode: "auto", setThinkingMode: () => {}, thinkingDepth: "medium",
      setThinkingDepth: () => {}, system: (s) => void out.push(s),
    });
    return out.join("\n");
  };
  const cases: Array<[string, () => string, string, string]> = [
    ["a context compression", () => compressedText(118_400, 23_600), "上下文压缩: 118k → 24k tokens", "Context compressed: 118k → 24k tokens"],
    ["the note of /plan", () => run("/plan"), "已开启 Plan 模式", "Plan mode on"],
    ["the note of /thinking", () => run("/thinking"), "当前思考模式: 自动\n用法: /thinking on|off|auto", "Thinking mode: auto\nUsage: /thinking on|off|auto"],
    ["an organisation's progress line", () => progressLine("org:node_status", { node_id: "ceo", status: "idle" })!, "✅ **ceo** 完成", "✅ **ceo** done"],
  ];
  afterEach(() => setLanguage("zh"));
  it.each(cases)("%s", async (_n, text, zh, en) => {
    await setLanguage("zh");
    expect(text()).toBe(zh);
    await setLanguage("en");
    expect(text()).toBe(en);
  });
});

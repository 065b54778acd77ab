import { describe, expect, it } from "vitest";
import { parseSlash, runCommand, slashMenu, type CommandContext } from "./commands";
import { orgResultText, parseOrgCommand, progressLine } from "./orgs";

function ctx(over: Partial<CommandContext> = {}) {
  const out = { system: [] as string[], input: "", endpoint: "", plan: null as boolean | null, org: undefined as string | null | undefined, cleared: false, thinking: "", depth: "" };
  const c: CommandContext = {
    endpoints: [{ name: "Claude-A", model: "m1" }, { name: "gpt", model: "m2" }],
    setEndpoint: (n) => (out.endpoint = n),
    planMode: false,
    setPlanMode: (on) => (out.plan = on),
    clear: () => (out.cleared = true),
    setInput: (t) => (out.input = t),
    orgs: [{ id: "o1", name: "研发部", icon: "🏢" }, { id: "o2", name: "市场部" }],
    orgMode: false,
    orgId: null,
    setOrg: (id) => (out.org = id),
    thinkingMode: "auto",
    setThinkingMode: (m) => (out.thinking = m),
    thinkingDepth: "medium",
    setThinkingDepth: (d) => (out.depth = d),
    system: (t) => out.system.push(t),
    ...over,
  };
  return { c, out };
}

describe("slash commands", () => {
  it("matches the command word case-insensitively and keeps the argument's case", () => {
    expect(parseSlash("/MODEL Claude-A")).toEqual({ id: "model", arg: "Claude-A" });
    expect(parseSlash("/thinking_depth  high ")).toEqual({ id: "thinking_depth", arg: "high" });
    expect(parseSlash("/unknown hi")).toBeNull();
    expect(parseSlash("/")).toBeNull();
    expect(parseSlash("hello /model")).toBeNull();
  });

  const cases: Array<[string, Partial<CommandContext>, (o: ReturnType<typeof ctx>["out"]) => void]> = [
    ["/model Claude-A", {}, (o) => { expect(o.endpoint).toBe("Claude-A"); expect(o.system).toEqual(["已切换到端点: Claude-A"]); }],
    ["/model claude-a", {}, (o) => { expect(o.endpoint).toBe(""); expect(o.system).toEqual(["可用端点: auto, Claude-A, gpt\n用法: /model <端点名>"]); }],
    ["/plan", {}, (o) => { expect(o.plan).toBe(true); expect(o.system).toEqual(["已开启 Plan 模式"]); }],
    ["/plan", { planMode: true }, (o) => { expect(o.plan).toBe(false); expect(o.system).toEqual(["已关闭 Plan 模式"]); }],
    ["/clear", {}, (o) => expect(o.cleared).toBe(true)],
    ["/skill web-search", {}, (o) => { expect(o.input).toBe("请使用技能「web-search」来帮我："); expect(o.system).toEqual([]); }],
    ["/skill", {}, (o) => expect(o.system).toEqual(["用法: /skill <技能名>，如 /skill web-search。在消息中提及技能名即可触发。"])],
    ["/persona", {}, (o) => expect(o.system[0]).toBe("可用角色: default, business, tech_expert, butler, girlfriend, boyfriend, family, jarvis\n用法: /persona <角色ID>")],
    ["/persona jarvis", {}, (o) => expect(o.system[0]).toContain("PERSONA_NAME")],
    ["/agent 研究员", {}, (o) => expect(o.input).toBe("请切换到 Agent「研究员」来处理接下来的任务。")],
    ["/org 研发", {}, (o) => { expect(o.org).toBe("o1"); expect(o.system).toEqual(["已切换到组织: 🏢 研发部"]); }],
    ["/org o2", {}, (o) => expect(o.org).toBe("o2")],
    ["/org 财务", {}, (o) => expect(o.system).toEqual(["未找到组织「财务」。可用组织: 🏢 研发部, 市场部"])],
    ["/org 财务", { orgs: [] }, (o) => expect(o.system).toEqual(["未找到组织「财务」。可用组织: 无"])],
    ["/org 关闭", {}, (o) => { expect(o.org).toBeNull(); expect(o.system).toEqual(["已退出组织模式"]); }],
    ["/thinking off", {}, (o) => { expect(o.thinking).toBe("off"); expect(o.system).toEqual(["思考模式已设置为: 关闭"]); }],
    ["/thinking maybe", {}, (o) => { expect(o.thinking).toBe(""); expect(o.system[0]).toContain("用法: /thinking on|off|auto"); }],
    ["/thinking_depth high", {}, (o) => expect(o.system).toEqual(["思考程度已设置为: 高"])],
    ["/thinking_depth", {}, (o) => expect(o.system[0]).toContain("用法: /thinking_depth low|medium|high")],
    ["/help", {}, (o) => {
      expect(o.system[0].startsWith("**可用命令：**")).toBe(true);
      for (const id of ["model", "plan", "thinking", "thinking_depth", "clear", "skill", "persona", "agent", "agents", "help"]) expect(o.system[0]).toContain(`/${id}`);
    }],
  ];
  it.each(cases)("%s %j", (text, over, check) => {
    const { c, out } = ctx(over);
    const p = parseSlash(text)!;
    runCommand(p.id, p.arg, c);
    check(out);
  });

  it("the menu filters by id, label and description until a blank is typed", () => {
    const label = (id: string) => ({ label: id === "clear" ? "清空" : id, description: id === "thinking" ? "on / off / auto" : "" });
    expect(slashMenu("/", label)).toHaveLength(11);
    expect(slashMenu("/think", label)).toEqual(["thinking", "thinking_depth"]);
    expect(slashMenu("/清", label)).toEqual(["clear"]);
    expect(slashMenu("/auto", label)).toEqual(["thinking"]);
    expect(slashMenu("/model x", label)).toBeNull();
    expect(slashMenu("hi", label)).toBeNull();
  });
});

describe("organisation commands", () => {
  const orgs = [{ id: "o1", name: "研发部" }];
  it("parses the target and the node", () => {
    expect(parseOrgCommand("@org:研发/架构师 设计接口", orgs)).toEqual({ org: orgs[0], node: "架构师", content: "设计接口" });
    expect(parseOrgCommand("@org:o1 开会", orgs)).toEqual({ org: orgs[0], node: null, content: "开会" });
    expect(parseOrgCommand("@org:财务 开会", orgs)).toBeNull();
  });

  const lines: Array<[string, Record<string, unknown>, string | null]> = [
    ["org:node_status", { status: "busy", node_id: "ceo", current_task: "t".repeat(70) }, `🟢 **ceo** 开始处理：${"t".repeat(60)}`],
    ["org:node_status", { status: "busy", node_id: "ceo" }, "🟢 **ceo** 开始处理"],
    ["org:node_status", { status: "idle", node_id: "ceo" }, "✅ **ceo** 完成"],
    ["org:node_status", { status: "error", node_id: "ceo" }, "❌ **ceo** 出错"],
    ["org:task_delegated", { from_node: "ceo", to_node: "dev", task: "x".repeat(60) }, `📋 **ceo** → **dev** 分配任务：${"x".repeat(50)}`],
    ["org:message", { from_node: "a", to_node: "b" }, "💬 **a** → **b** 消息"],
    ["org:escalation", { from_node: "dev" }, "⬆️ **dev** 向上汇报"],
    ["org:blackboard_update", { node_id: "dev" }, "📝 **dev** 更新黑板"],
    ["org:task_complete", { node_id: "dev" }, "🎯 **dev** 任务完成"],
    ["org:task_timeout", { node_id: "dev" }, "⏰ **dev** 任务超时"],
    ["org:other", { node_id: "dev" }, null],
  ];
  it.each(lines)("%s %j", (event, data, want) => expect(progressLine(event, data)).toBe(want));

  it("the result text quotes the progress and picks the result", () => {
    expect(orgResultText(["a", "b"], "研发部", { result: { result: "完成了" } })).toBe("> a\n> b\n\n---\n\n**[研发部]** 完成了");
    expect(orgResultText([], "研发部", { status: "error", error: "炸了" })).toBe("---\n\n**[研发部]** 炸了");
    expect(orgResultText([], "X", { status: "done" })).toBe('---\n\n**[X]** {"status":"done"}');
  });
});

// Slash commands of the composer. A command adds system messages to the open
// conversation or changes the composer; it never sends anything.
import type { Endpoint, Org, ThinkingDepth, ThinkingMode } from "./types";

export const COMMAND_IDS = ["model", "plan", "clear", "skill", "persona", "agent", "agents", "org", "thinking", "thinking_depth", "help"] as const;
export type CommandId = (typeof COMMAND_IDS)[number];

export interface CommandContext {
  endpoints: Endpoint[];
  setEndpoint(name: string): void;
  planMode: boolean;
  setPlanMode(on: boolean): void;
  clear(): void;
  setInput(text: string): void;
  orgs: Org[];
  orgMode: boolean;
  orgId: string | null;
  /** Organisation mode on for an id, or off with null. */
  setOrg(id: string | null): void;
  thinkingMode: ThinkingMode;
  setThinkingMode(m: ThinkingMode): void;
  thinkingDepth: ThinkingDepth;
  setThinkingDepth(d: ThinkingDepth): void;
  system(text: string): void;
}

/** The command and its argument when the text starts with "/" and a command id. */
export function parseSlash(text: string): { id: CommandId; arg: string } | null {
  if (!text.startsWith("/")) return null;
  const m = /^\/(\S*)\s*([\s\S]*)$/.exec(text);
  if (!m) return null;
  const id = m[1].toLowerCase();
  if (!(COMMAND_IDS as readonly string[]).includes(id)) return null;
  return { id: id as CommandId, arg: m[2].trim() };
}

/** The menu while "/" and a word without a blank are typed; null when no menu shows. */
export function slashMenu(input: string, label: (id: CommandId) => { label: string; description: string }): CommandId[] | null {
  if (!input.startsWith("/") || /\s/.test(input)) return null;
  const q = input.slice(1).toLowerCase();
  return COMMAND_IDS.filter((id) => {
    const l = label(id);
    return id.includes(q) || l.label.toLowerCase().includes(q) || l.description.toLowerCase().includes(q);
  });
}

export const PERSONAS = ["default", "business", "tech_expert", "butler", "girlfriend", "boyfriend", "family", "jarvis"];
const THINKING_LABEL: Record<ThinkingMode, string> = { on: "开启", off: "关闭", auto: "自动" };
const DEPTH_LABEL: Record<ThinkingDepth, string> = { low: "低", medium: "中", high: "高" };

export function findOrg(orgs: Org[], q: string): Org | undefined {
  return orgs.find((o) => o.name.includes(q) || o.id === q);
}

export function runCommand(id: CommandId, arg: string, c: CommandContext): void {
  switch (id) {
    case "model": {
      const ep = arg ? c.endpoints.find((e) => e.name === arg) : undefined;
      if (ep) {
        c.setEndpoint(ep.name);
        c.system(`已切换到端点: ${ep.name}`);
      } else {
        c.system(`可用端点: ${["auto", ...c.endpoints.map((e) => e.name)].join(", ")}\n用法: /model <端点名>`);
      }
      return;
    }
    case "plan":
      c.setPlanMode(!c.planMode);
      c.system(c.planMode ? "已关闭 Plan 模式" : "已开启 Plan 模式");
      return;
    case "clear":
      c.clear();
      return;
    case "skill":
      if (arg) c.setInput(`请使用技能「${arg}」来帮我：`);
      else c.system("用法: /skill <技能名>，如 /skill web-search。在消息中提及技能名即可触发。");
      return;
    case "persona":
      if (arg) c.system(`请在「灵魂与意志」设置中将 PERSONA_NAME 修改为 ${arg}，保存并重启后生效。`);
      else c.system(`可用角色: ${PERSONAS.join(", ")}\n用法: /persona <角色ID>`);
      return;
    case "agent":
      if (arg) c.setInput(`请切换到 Agent「${arg}」来处理接下来的任务。`);
      else c.system("用法: /agent <Agent名>，请 Agent 把接下来的任务交给指定的 Agent。");
      return;
    case "agents":
      c.system("可用的 Agent 取决于 handoff 配置：在配置中为主 Agent 设置可交接的 Agent 后，可用 /agent <名称> 切换。");
      return;
    case "org": {
      const list = c.orgs.map((o) => `${o.icon ?? ""} ${o.name}`.trim()).join(", ") || "无";
      if (arg === "off" || arg === "关闭") {
        c.setOrg(null);
        c.system("已退出组织模式");
      } else if (arg) {
        const o = findOrg(c.orgs, arg);
        if (o) {
          c.setOrg(o.id);
          c.system(`已切换到组织: ${o.icon ?? ""} ${o.name}`);
        } else {
          c.system(`未找到组织「${arg}」。可用组织: ${list}`);
        }
      } else {
        const cur = c.orgMode ? c.orgs.find((o) => o.id === c.orgId) : undefined;
        c.system(`组织模式: ${c.orgMode ? `开启（${cur?.name ?? c.orgId ?? ""}）` : "关闭"}\n可用组织: ${list}\n用法: /org <组织名>，/org off 退出`);
      }
      return;
    }
    case "thinking":
      if (arg === "on" || arg === "off" || arg === "auto") {
        c.setThinkingMode(arg);
        c.system(`思考模式已设置为: ${THINKING_LABEL[arg]}`);
      } else {
        c.system(`当前思考模式: ${THINKING_LABEL[c.thinkingMode]}\n用法: /thinking on|off|auto`);
      }
      return;
    case "thinking_depth":
      if (arg === "low" || arg === "medium" || arg === "high") {
        c.setThinkingDepth(arg);
        c.system(`思考程度已设置为: ${DEPTH_LABEL[arg]}`);
      } else {
        c.system(`当前思考程度: ${DEPTH_LABEL[c.thinkingDepth]}\n用法: /thinking_depth low|medium|high`);
      }
      return;
    case "help":
      c.system(
        [
          "**可用命令：**",
          "- `/model <端点名>` 切换模型端点",
          "- `/plan` 开关 Plan 模式",
          "- `/thinking on|off|auto` 思考模式",
          "- `/thinking_depth low|medium|high` 思考程度",
          "- `/clear` 清空当前消息",
          "- `/skill <技能名>` 使用技能",
          "- `/persona <角色ID>` 切换角色",
          "- `/agent <名称>` 切换 Agent",
          "- `/agents` 可用的 Agent",
          "- `/help` 显示本帮助",
        ].join("\n"),
      );
      return;
  }
}

// Slash commands of the composer. A command adds system messages to the open
// conversation or changes the composer; it never sends anything.
import { t } from "../../i18n";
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
const thinkingLabel = (m: ThinkingMode) => t(`chat.note.thinking.${m}`);
const depthLabel = (d: ThinkingDepth) => t(({ low: "chat.depthLow", medium: "chat.depthMedium", high: "chat.depthHigh" } as const)[d]);

export function findOrg(orgs: Org[], q: string): Org | undefined {
  return orgs.find((o) => o.name.includes(q) || o.id === q);
}

export function runCommand(id: CommandId, arg: string, c: CommandContext): void {
  switch (id) {
    case "model": {
      const ep = arg ? c.endpoints.find((e) => e.name === arg) : undefined;
      if (ep) {
        c.setEndpoint(ep.name);
        c.system(t("chat.note.endpointSet", { name: ep.name }));
      } else {
        c.system(t("chat.note.endpointList", { list: ["auto", ...c.endpoints.map((e) => e.name)].join(", ") }));
      }
      return;
    }
    case "plan":
      c.setPlanMode(!c.planMode);
      c.system(t(c.planMode ? "chat.note.planOff" : "chat.note.planOn"));
      return;
    case "clear":
      c.clear();
      return;
    case "skill":
      if (arg) c.setInput(t("chat.note.skillInput", { name: arg }));
      else c.system(t("chat.note.skillUsage"));
      return;
    case "persona":
      if (arg) c.system(t("chat.note.personaSet", { name: arg }));
      else c.system(t("chat.note.personaList", { list: PERSONAS.join(", ") }));
      return;
    case "agent":
      if (arg) c.setInput(t("chat.note.agentInput", { name: arg }));
      else c.system(t("chat.note.agentUsage"));
      return;
    case "agents":
      c.system(t("chat.note.agents"));
      return;
    case "org": {
      const list = c.orgs.map((o) => `${o.icon ?? ""} ${o.name}`.trim()).join(", ") || t("chat.note.none");
      if (arg === "off" || arg === "关闭") {
        c.setOrg(null);
        c.system(t("chat.note.orgLeft"));
      } else if (arg) {
        const o = findOrg(c.orgs, arg);
        if (o) {
          c.setOrg(o.id);
          c.system(t("chat.note.orgSet", { org: `${o.icon ?? ""} ${o.name}` }));
        } else {
          c.system(t("chat.note.orgNotFound", { name: arg, list }));
        }
      } else {
        const cur = c.orgMode ? c.orgs.find((o) => o.id === c.orgId) : undefined;
        const state = c.orgMode ? t("chat.note.orgOn", { name: cur?.name ?? c.orgId ?? "" }) : t("chat.note.orgOff");
        c.system(t("chat.note.orgState", { state, list }));
      }
      return;
    }
    case "thinking":
      if (arg === "on" || arg === "off" || arg === "auto") {
        c.setThinkingMode(arg);
        c.system(t("chat.note.thinkingSet", { mode: thinkingLabel(arg) }));
      } else {
        c.system(t("chat.note.thinkingNow", { mode: thinkingLabel(c.thinkingMode) }));
      }
      return;
    case "thinking_depth":
      if (arg === "low" || arg === "medium" || arg === "high") {
        c.setThinkingDepth(arg);
        c.system(t("chat.note.depthSet", { depth: depthLabel(arg) }));
      } else {
        c.system(t("chat.note.depthNow", { depth: depthLabel(c.thinkingDepth) }));
      }
      return;
    case "help":
      c.system(t("chat.note.help"));
      return;
  }
}

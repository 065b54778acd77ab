// Organisation commands: the "@org:" prefix and the progress lines shown
// while an organisation works on a command.
import { t } from "../../i18n";
import { findOrg } from "./commands";
import type { Org } from "./types";

const s = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));

/** "@org:<name>[/<node>] <command>" aimed at the first matching organisation. */
export function parseOrgCommand(text: string, orgs: Org[]): { org: Org; node: string | null; content: string } | null {
  const m = /^@org:([^\s/]+)(?:\/(\S+))?\s+([\s\S]+)$/.exec(text);
  if (!m) return null;
  const org = findOrg(orgs, m[1]);
  if (!org) return null;
  return { org, node: m[2] ?? null, content: m[3].trim() };
}

/** Typing "@org:<name> " switches organisation mode on for the match. */
export function orgModeSwitch(input: string, orgs: Org[]): Org | null {
  const m = /^@org:([^\s/]+)(?:\/\S+)? $/.exec(input);
  return m ? (findOrg(orgs, m[1]) ?? null) : null;
}

/** The progress line of an organisation event; null for events that add none. */
export function progressLine(event: string, d: Record<string, unknown>): string | null {
  const node = s(d.node_id ?? d.from_node);
  const from = s(d.from_node ?? d.node_id);
  const to = s(d.to_node);
  switch (event) {
    case "org:node_status": {
      const st = s(d.status);
      if (st === "busy") {
        const task = s(d.current_task);
        return task ? t("chat.org.busyTask", { node, task: task.slice(0, 60) }) : t("chat.org.busy", { node });
      }
      if (st === "idle") return t("chat.org.idle", { node });
      if (st === "error") return t("chat.org.error", { node });
      return null;
    }
    case "org:task_delegated":
      return t("chat.org.delegated", { from, to, task: s(d.task).slice(0, 50) });
    case "org:message":
      return t("chat.org.message", { from, to, kind: s(d.msg_type) || t("chat.org.messageKind") });
    case "org:escalation":
      return t("chat.org.escalation", { node });
    case "org:blackboard_update":
      return t("chat.org.blackboard", { node });
    case "org:task_complete":
      return t("chat.org.complete", { node });
    case "org:task_timeout":
      return t("chat.org.timeout", { node });
    default:
      return null;
  }
}

export const quoteLines = (lines: string[]) => lines.map((l) => `> ${l}`).join("\n");

/** The final text of an organisation command. */
export function orgResultText(lines: string[], orgName: string, answer: Record<string, unknown>): string {
  const r = answer.result;
  let body: string;
  if (r && typeof r === "object" && (r as Record<string, unknown>).result != null) body = s((r as Record<string, unknown>).result);
  else if (r && typeof r === "object" && (r as Record<string, unknown>).error != null) body = s((r as Record<string, unknown>).error);
  else if (typeof r === "string") body = r;
  else if (answer.error != null) body = s(answer.error);
  else body = JSON.stringify(answer);
  return `${lines.length ? quoteLines(lines) + "\n\n" : ""}---\n\n**[${orgName}]** ${body}`;
}

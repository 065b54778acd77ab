// MCP servers: list, connect/disconnect, delete, add (with the argument and
// environment parsers) and instructions.
import { t } from "../../i18n";
import { messageOf, type ViewClient } from "../../service/viewClient";
import { isStale } from "../../service/backend/connection";

export type Transport = "stdio" | "streamable_http" | "sse";

export interface McpTool {
  name: string;
  description?: string;
}

export interface McpServer {
  name: string;
  description?: string;
  transport?: Transport | string;
  command?: string;
  url?: string;
  connected?: boolean;
  tool_count?: number;
  catalog_tool_count?: number;
  tools?: McpTool[];
  source?: string;
  removable?: boolean;
  has_instructions?: boolean;
}

export interface ServerForm {
  name: string;
  transport: Transport;
  command: string;
  args: string;
  env: string;
  url: string;
  description: string;
  auto_connect: boolean;
}

export const EMPTY_FORM: ServerForm = {
  name: "",
  transport: "stdio",
  command: "",
  args: "",
  env: "",
  url: "",
  description: "",
  auto_connect: false,
};

export interface Outcome {
  ok: boolean;
  text: string;
}

/** Splits an argument text: one per line when it has line feeds, else at blanks outside quotes. */
export function parseArgs(text: string): string[] {
  if (!text.trim()) return [];
  if (text.includes("\n"))
    return text
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => l !== "");
  const out: string[] = [];
  let cur = "";
  let has = false;
  let quote: string | null = null;
  for (const ch of text) {
    if (quote) {
      if (ch === quote) quote = null;
      else cur += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      has = true;
    } else if (ch === " " || ch === "\t") {
      if (has) out.push(cur);
      cur = "";
      has = false;
    } else {
      cur += ch;
      has = true;
    }
  }
  if (has) out.push(cur);
  return out;
}

/** KEY=VALUE lines; lines without "=" after their first character are skipped. */
export function parseEnv(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    const i = line.indexOf("=");
    if (i <= 0) continue;
    const key = line.slice(0, i).trim();
    if (key) env[key] = line.slice(i + 1).trim();
  }
  return env;
}

/** The first validation failure of the form, or null. */
export function validateForm(f: ServerForm): string | null {
  const name = f.name.trim();
  if (!name) return t("mcp.nameRequired");
  if (!/^[A-Za-z0-9_-]+$/.test(name)) return t("mcp.nameInvalid");
  if (f.transport === "stdio" && !f.command.trim()) return t("mcp.commandRequired");
  if (f.transport !== "stdio" && !f.url.trim())
    return t("mcp.urlRequired", { transport: f.transport === "sse" ? "SSE" : "HTTP" });
  return null;
}

export function urlPlaceholder(tr: Transport): string {
  return tr === "sse" ? "http://127.0.0.1:8080/sse" : "http://127.0.0.1:8080/mcp";
}

/** The tool count a card shows. */
export function toolCount(s: McpServer): number {
  return (s.connected ? s.tool_count : s.catalog_tool_count) ?? 0;
}

export function addBody(f: ServerForm) {
  return {
    name: f.name.trim(),
    transport: f.transport,
    command: f.transport === "stdio" ? f.command.trim() : "",
    args: f.transport === "stdio" ? parseArgs(f.args) : [],
    env: f.transport === "stdio" ? parseEnv(f.env) : {},
    url: f.transport === "stdio" ? "" : f.url.trim(),
    description: f.description.trim(),
    auto_connect: f.auto_connect,
  };
}

interface AddAnswer {
  status?: string;
  message?: string;
  error?: string;
  connect_result?: { connected?: boolean; tool_count?: number; error?: string };
}

/** The toast after an add answer; `added` tells whether the form closes and the list reloads. */
export function addOutcome(name: string, a: AddAnswer): Outcome & { added: boolean } {
  if (a.status !== "ok")
    return { ok: false, added: false, text: `${t("mcp.addFailed")}: ${a.message || a.error || t("mcp.unknownError")}` };
  let text = t("mcp.added", { name });
  const cr = a.connect_result;
  if (!cr) return { ok: true, added: true, text };
  if (cr.connected) return { ok: true, added: true, text: `${text}, ${t("mcp.autoConnected", { count: cr.tool_count ?? 0 })}` };
  text += `\n⚠️ ${t("mcp.autoConnectFailed")}: ${cr.error || t("mcp.unknownError")}`;
  return { ok: false, added: true, text };
}

export async function loadServers(c: ViewClient): Promise<{ servers: McpServer[]; enabled: boolean }> {
  const j = await c.get<{ servers?: McpServer[]; mcp_enabled?: boolean }>("/api/mcp/servers");
  return { servers: Array.isArray(j.servers) ? j.servers : [], enabled: j.mcp_enabled !== false };
}

export async function connectServer(c: ViewClient, name: string): Promise<Outcome> {
  try {
    const j = await c.post<{ status?: string; error?: string }>("/api/mcp/connect", { server_name: name });
    if (j.status === "connected" || j.status === "already_connected") return { ok: true, text: `${t("mcp.connected")} ${name}` };
    return { ok: false, text: `${t("mcp.connectFailed")}: ${j.error || t("mcp.unknownError")}` };
  } catch (e) {
    if (isStale(e)) throw e;
    return { ok: false, text: `${t("mcp.connectError")}: ${messageOf(e)}` };
  }
}

export async function disconnectServer(c: ViewClient, name: string): Promise<Outcome> {
  try {
    await c.post("/api/mcp/disconnect", { server_name: name });
    return { ok: true, text: `${t("mcp.disconnected")} ${name}` };
  } catch (e) {
    if (isStale(e)) throw e;
    return { ok: false, text: `${t("mcp.disconnectError")}: ${messageOf(e)}` };
  }
}

export async function deleteServer(c: ViewClient, name: string): Promise<Outcome> {
  try {
    const j = await c.del<{ status?: string; message?: string }>(`/api/mcp/servers/${encodeURIComponent(name)}`);
    if (j.status === "ok") return { ok: true, text: `${t("mcp.deleted")} ${name}` };
    return { ok: false, text: `${t("mcp.deleteFailed")}: ${j.message || t("mcp.unknownError")}` };
  } catch (e) {
    if (isStale(e)) throw e;
    return { ok: false, text: `${t("mcp.deleteFailed")}: ${messageOf(e)}` };
  }
}

/** Validates and sends the form; `invalid` is set when nothing was sent. */
/** Runs one call at a time: a call while one is on its way does nothing and answers null. */
export function oneAtATime<A extends unknown[], T>(fn: (...args: A) => Promise<T>): ((...args: A) => Promise<T | null>) & { readonly busy: boolean } {
  let busy = false;
  const run = async (...args: A): Promise<T | null> => {
    if (busy) return null;
    busy = true;
    try {
      return await fn(...args);
    } finally {
      busy = false;
    }
  };
  return Object.defineProperty(run, "busy", { get: () => busy }) as typeof run & { readonly busy: boolean };
}

export async function addServer(c: ViewClient, f: ServerForm): Promise<Outcome & { added: boolean; invalid?: boolean }> {
  const bad = validateForm(f);
  if (bad) return { ok: false, added: false, invalid: true, text: bad };
  const body = addBody(f);
  try {
    return addOutcome(body.name, await c.post<AddAnswer>("/api/mcp/servers/add", body));
  } catch (e) {
    if (isStale(e)) throw e;
    return { ok: false, added: false, text: `${t("mcp.addFailed")}: ${messageOf(e) || t("mcp.unknownError")}` };
  }
}

/** A server's instructions; "" when it has none; failures read as null. */
export async function loadInstructions(c: ViewClient, name: string): Promise<string | null> {
  try {
    const j = await c.get<{ instructions?: string }>(`/api/mcp/instructions/${encodeURIComponent(name)}`);
    return typeof j.instructions === "string" ? j.instructions : "";
  } catch {
    return null;
  }
}

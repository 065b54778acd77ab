// Identity files of the workspace as the backend serves them, the checks around saving them,
// and the logic of the agent settings page (persona choice, memory review summary).
import { t } from "../../i18n";
import { answerObject } from "../../service/backend";
import { OtherConnectionError, assertSameConnection, isStale, type ConnectionStamp } from "../../service/backend/connection";
import { AGENT_KEYS } from "../../service/envKeys";

export interface IdentityFile {
  name: string;
  is_runtime: boolean;
  budget_tokens?: number;
}

export const BANNER_KEY = "identity_banner_dismissed";
export const MEMORY_CHAR_MAX = 1500;

export type IdentityWarning =
  | "identity.soulWarning"
  | "identity.agentWarning"
  | "identity.userWarning"
  | "identity.memoryWarning"
  | "identity.policiesYamlWarning"
  | "identity.policiesMdWarning"
  | "identity.runtimeWarning";

const WARNINGS: Record<string, IdentityWarning> = {
  "SOUL.md": "identity.soulWarning",
  "AGENT.md": "identity.agentWarning",
  "USER.md": "identity.userWarning",
  "MEMORY.md": "identity.memoryWarning",
  "POLICIES.yaml": "identity.policiesYamlWarning",
  "prompts/policies.md": "identity.policiesMdWarning",
};

/** The text key of the warning shown above the editor for a file, or null. */
export function warningKey(name: string): IdentityWarning | null {
  if (name.startsWith("runtime/")) return "identity.runtimeWarning";
  return WARNINGS[name] ?? null;
}

export const COMPILED_OUTPUTS: Record<string, string[]> = {
  "AGENT.md": ["runtime/agent.core.md", "runtime/agent.tooling.md"],
  "USER.md": ["runtime/user.summary.md"],
};

export const BADGES: Record<string, "identity.fullTextInject" | "identity.needsCompile"> = {
  "SOUL.md": "identity.fullTextInject",
  "AGENT.md": "identity.needsCompile",
};

/** Lines of the edit absent from the loaded text (added) and loaded lines absent from the edit (removed). */
export function lineChanges(loaded: string, edited: string): { added: number; removed: number } {
  const a = loaded.split("\n");
  const b = edited.split("\n");
  const sa = new Set(a);
  const sb = new Set(b);
  return { added: b.filter((l) => !sa.has(l)).length, removed: a.filter((l) => !sb.has(l)).length };
}

/** Estimated tokens: a CJK ideograph is 1/1.5 token, any other character 1/4. */
export function estimateTokens(text: string): number {
  let n = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0) ?? 0;
    n += c >= 0x4e00 && c <= 0x9fff ? 1 / 1.5 : 1 / 4;
  }
  return Math.round(n);
}

export function confirmBody(name: string, loaded: string, edited: string, warnings: string[]): string {
  const { added, removed } = lineChanges(loaded, edited);
  const parts = [t("identity.changes", { added, removed }), ...warnings];
  if (name === "SOUL.md" || name === "AGENT.md") parts.push(t("identity.riskLine"));
  return parts.join("\n\n");
}

/** What the identity view needs of the backend: requests by path (the page's `BackendApi`). */
export interface IdentityApi {
  raw(path: string, init?: RequestInit & { timeoutMs?: number }): Promise<Response>;
}

async function call(api: IdentityApi, path: string, init: RequestInit = {}, timeoutMs = 30000): Promise<Record<string, unknown>> {
  const r = await api.raw(path, { ...init, timeoutMs });
  return answerObject(r);
}

const jsonInit = (method: string, body: unknown): RequestInit => ({
  method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
});

export async function listFiles(api: IdentityApi): Promise<IdentityFile[]> {
  const j = await call(api, "/api/identity/files");
  return Array.isArray(j.files) ? (j.files as IdentityFile[]).filter((f) => f && typeof f.name === "string") : [];
}

export async function readFile(api: IdentityApi, name: string): Promise<string> {
  const j = await call(api, `/api/identity/file?name=${encodeURIComponent(name)}`);
  return typeof j.content === "string" ? j.content : "";
}

export type SaveOutcome =
  | { kind: "invalid"; text: string }
  | { kind: "cancelled" }
  | { kind: "saved" }
  | { kind: "failed"; text: string };

/** Validate, confirm on warnings, then save with `force` and reload the identity (its errors ignored). */
export async function saveFile(
  api: IdentityApi, name: string, loaded: string, edited: string, confirm: (body: string) => Promise<boolean>,
  readUnder: ConnectionStamp | null = null,
): Promise<SaveOutcome> {
  // A file read under another connection is written to no server: nothing is sent.
  try {
    assertSameConnection(readUnder);
  } catch (e) {
    return { kind: "failed", text: (e as OtherConnectionError).message };
  }
  try {
    const v = await call(api, "/api/identity/validate", jsonInit("POST", { name, content: edited }));
    const errors = Array.isArray(v.errors) ? v.errors.map(String) : [];
    const warnings = Array.isArray(v.warnings) ? v.warnings.map(String) : [];
    if (errors.length) return { kind: "invalid", text: errors.join("\n") };
    if (warnings.length && !(await confirm(confirmBody(name, loaded, edited, warnings)))) return { kind: "cancelled" };
    const s = await call(api, "/api/identity/file", jsonInit("PUT", { name, content: edited, force: true }));
    if (!s.saved) return { kind: "failed", text: `${t("identity.saveError")}: ${JSON.stringify(s)}` };
    await call(api, "/api/identity/reload", { method: "POST" }).catch(() => {});
    return { kind: "saved" };
  } catch (e) {
    if (isStale(e)) throw e;
    return { kind: "failed", text: `${t("identity.saveError")}: ${e instanceof Error ? e.message : String(e)}` };
  }
}

export async function compile(api: IdentityApi, mode: "rules" | "llm"): Promise<string> {
  const j = await call(api, `/api/identity/compile?mode=${mode}`, { method: "POST" }, 60000);
  return t("identity.compileDone", { mode: typeof j.mode_used === "string" ? j.mode_used : mode });
}

export async function reload(api: IdentityApi): Promise<void> {
  await call(api, "/api/identity/reload", { method: "POST" });
}

// ---- agent settings page ----

export const PERSONAS = ["default", "business", "tech_expert", "butler", "girlfriend", "boyfriend", "family", "jarvis"];

/** The select's value and whether the free text field shows. */
export function personaChoice(value: string | undefined): { select: string; custom: boolean } {
  const v = value ?? "";
  if (v === "") return { select: "default", custom: false };
  if (PERSONAS.includes(v)) return { select: v, custom: false };
  return { select: "custom", custom: true };
}

/** The `.env` keys the agent page edits; the step footer saves them all. */
export const AGENT_STEP_KEYS = [
  "PERSONA_NAME", "AGENT_NAME", "MAX_ITERATIONS", "THINKING_MODE", "PROACTIVE_ENABLED", "PROACTIVE_MAX_DAILY_MESSAGES",
  "PROACTIVE_MIN_INTERVAL_MINUTES", "PROACTIVE_IDLE_THRESHOLD_HOURS", "PROACTIVE_QUIET_HOURS_START",
  "PROACTIVE_QUIET_HOURS_END", "STICKER_ENABLED", "STICKER_DATA_DIR", "SCHEDULER_TIMEZONE",
];
export const SAVED_BY_FOOTER = (k: string) => AGENT_KEYS.includes(k);

export const proactiveOn = (v: string | undefined) => v !== "false";

export function reviewMessage(answer: unknown): string {
  const o = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const r = o.review && typeof o.review === "object" ? (o.review as Record<string, unknown>) : o;
  if (typeof r.deleted !== "number") return t("identity.reviewOdd");
  const n = (x: unknown) => (typeof x === "number" ? x : 0);
  let s = t("identity.reviewDone", { deleted: r.deleted, updated: n(r.updated), merged: n(r.merged), kept: n(r.kept) });
  if (n(r.errors) > 0) s += t("identity.reviewErrors", { count: n(r.errors) });
  return s;
}

export async function reviewMemories(api: IdentityApi): Promise<string> {
  return reviewMessage(await call(api, "/api/memories/review", { method: "POST" }, 180000));
}

export async function importPersona(api: IdentityApi, file: File): Promise<string | null> {
  const fd = new FormData();
  fd.append("file", file);
  const j = await call(api, "/api/identity/persona/import", { method: "POST", body: fd });
  return typeof j.persona_id === "string" && j.persona_id ? j.persona_id : null;
}

export async function personaTemplate(api: IdentityApi): Promise<string> {
  const r = await api.raw("/api/identity/persona/template", { timeoutMs: 30000 });
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  return r.text();
}

export interface TemplateFileDeps {
  saveDialog(): Promise<string | null>;
  write(path: string, text: string): Promise<void>;
  showInFolder(path: string): Promise<void>;
  toast(text: string, action: { label: string; run: () => void }, ms: number): void;
}

/** Desktop: saves the template where the user chose, then a toast offers (8 s) to show its folder; nothing opens unasked. */
export async function saveTemplateFile(d: TemplateFileDeps, text: string): Promise<string | null> {
  const path = await d.saveDialog();
  if (!path) return null;
  await d.write(path, text);
  d.toast(
    t("identity.agent.templateSaved", { path }),
    { label: t("identity.agent.showInFolder"), run: () => void d.showInFolder(path).catch(() => {}) },
    8000,
  );
  return path;
}

export type Settled<T> = { stale: true } | { stale: false; ok: true; value: T } | { stale: false; ok: false; error: unknown };

/** Runs requests so that only the latest one's answer counts (a file opened later wins over a slow earlier one). */
export class LatestOnly {
  private seq = 0;

  async run<T>(work: () => Promise<T>): Promise<Settled<T>> {
    const mine = ++this.seq;
    try {
      const value = await work();
      return mine === this.seq ? { stale: false, ok: true, value } : { stale: true };
    } catch (error) {
      return mine === this.seq ? { stale: false, ok: false, error } : { stale: true };
    }
  }
}

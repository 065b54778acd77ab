// Agent profiles and categories: ids from names, validation, requests, export and import.
import { answerObject } from "../../service/backend";

export interface Profile {
  id: string;
  name: string;
  description: string;
  icon: string;
  color: string;
  type: "system" | "custom";
  skills: string[];
  skills_mode: SkillsMode;
  custom_prompt: string;
  preferred_endpoint: string | null;
  category: string | null;
  hidden?: boolean;
  user_customized?: boolean;
}
export type SkillsMode = "all" | "inclusive" | "exclusive";
export const SKILLS_MODES: SkillsMode[] = ["all", "inclusive", "exclusive"];

export interface Category {
  id: string;
  label: string;
  color: string;
  builtin?: boolean;
  agent_count?: number;
}
export const BUILTIN_CATEGORIES = ["general", "content", "enterprise", "education", "productivity", "devops"];
export const DEFAULT_COLOR = "#6b7280";

export interface SkillChoice {
  id: string;
  name: string;
  enabled: boolean;
}
export interface ModelChoice {
  name: string;
  model: string;
  status: string;
}

/** The editor's form: a profile without the read-only flags. */
export type ProfileForm = Omit<Profile, "type" | "hidden" | "user_customized">;

export function newProfileForm(): ProfileForm {
  return {
    id: "", name: "", description: "", icon: "🤖", color: DEFAULT_COLOR, skills: [], skills_mode: "all",
    custom_prompt: "", preferred_endpoint: null, category: null,
  };
}

export function formOf(p: Profile): ProfileForm {
  return {
    id: p.id, name: p.name ?? "", description: p.description ?? "", icon: p.icon || "🤖", color: p.color || DEFAULT_COLOR,
    skills: Array.isArray(p.skills) ? [...p.skills] : [], skills_mode: SKILLS_MODES.includes(p.skills_mode) ? p.skills_mode : "all",
    custom_prompt: p.custom_prompt ?? "", preferred_endpoint: p.preferred_endpoint ?? null, category: p.category ?? null,
  };
}

/** A new agent's id from its name: compatibility decomposition, accents removed, [a-z0-9] runs joined by "-". */
export function agentIdFromName(name: string): string {
  const id = name
    .normalize("NFKD")
    .replace(/\p{M}+/gu, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 32)
    .replace(/-+$/, "");
  return id || "custom-agent";
}

export const ID_PATTERN = /^[a-z0-9_-]{1,64}$/;

/** The first problem that blocks saving, as an i18n key; null when the form can be saved. */
export function validateForm(f: ProfileForm, isNew: boolean): "idInvalid" | "nameRequired" | null {
  if (isNew && !ID_PATTERN.test(f.id)) return "idInvalid";
  if (!f.name.trim()) return "nameRequired";
  return null;
}

/** A category id from its label; one that does not start with a letter becomes "cat-" and the time. */
export function categoryIdFromLabel(label: string, nowMs = Date.now()): string {
  const id = label.trim().toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  return /^[a-z]/.test(id) ? id : `cat-${nowMs}`;
}

export function batchFileName(ids: string[]): string {
  return ids.length === 1 ? `${ids[0]}.json` : `agents_batch_${ids.length}.json`;
}

/** Only healthy endpoints can be chosen. */
export const endpointSelectable = (m: ModelChoice) => m.status === "healthy";

export type Fetch = (url: string, init?: RequestInit) => Promise<Response>;
export interface AgentApi {
  base: string;
  request: Fetch;
}

async function call<T = Record<string, unknown>>(api: AgentApi, path: string, init: RequestInit = {}): Promise<T> {
  const r = await api.request(`${api.base}${path}`, init.signal ? init : { ...init, signal: AbortSignal.timeout(30000) });
  return (await answerObject(r)) as T;
}

const json = (method: string, body: unknown): RequestInit => ({
  method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
});
const arr = <T>(v: unknown): T[] => (Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as T[]) : []);
const seg = encodeURIComponent;

export async function listProfiles(api: AgentApi): Promise<Profile[]> {
  return arr<Profile>((await call<{ profiles?: unknown }>(api, "/api/agents/profiles?include_hidden=true")).profiles);
}

export async function listCategories(api: AgentApi): Promise<Category[]> {
  return arr<Category>((await call<{ categories?: unknown }>(api, "/api/agents/categories")).categories);
}

export async function listSkills(api: AgentApi): Promise<SkillChoice[]> {
  const raw = arr<Record<string, unknown>>((await call<{ skills?: unknown }>(api, "/api/skills")).skills);
  return raw
    .map((s) => {
      const i18n = s.name_i18n && typeof s.name_i18n === "object" ? (s.name_i18n as Record<string, unknown>) : {};
      const id = typeof s.skill_id === "string" && s.skill_id ? s.skill_id : String(s.name ?? "");
      const shown = typeof i18n.zh === "string" && i18n.zh ? i18n.zh : String(s.name ?? id);
      return { id, name: shown, enabled: s.enabled !== false };
    })
    .filter((s) => s.id);
}

export async function listModels(api: AgentApi): Promise<ModelChoice[]> {
  return arr<ModelChoice>((await call<{ models?: unknown }>(api, "/api/models")).models).filter((m) => typeof m.name === "string");
}

export function profileBody(f: ProfileForm) {
  return {
    id: f.id, name: f.name.trim(), description: f.description, icon: f.icon, color: f.color, skills: f.skills,
    skills_mode: f.skills_mode, custom_prompt: f.custom_prompt, preferred_endpoint: f.preferred_endpoint, category: f.category,
  };
}

export async function saveProfile(api: AgentApi, f: ProfileForm, isNew: boolean): Promise<void> {
  if (isNew) await call(api, "/api/agents/profiles", json("POST", profileBody(f)));
  else await call(api, `/api/agents/profiles/${seg(f.id)}`, json("PUT", profileBody(f)));
}

export const deleteProfile = (api: AgentApi, id: string) => call(api, `/api/agents/profiles/${seg(id)}`, { method: "DELETE" });
export const setHidden = (api: AgentApi, id: string, hidden: boolean) =>
  call(api, `/api/agents/profiles/${seg(id)}/visibility`, json("PATCH", { hidden }));
export const resetProfile = (api: AgentApi, id: string) => call(api, `/api/agents/profiles/${seg(id)}/reset`, { method: "POST" });

export async function createCategory(api: AgentApi, label: string, color: string, nowMs = Date.now()): Promise<Category> {
  const c = { id: categoryIdFromLabel(label, nowMs), label: label.trim(), color: color || DEFAULT_COLOR };
  await call(api, "/api/agents/categories", json("POST", c));
  return c;
}
export const deleteCategory = (api: AgentApi, id: string) => call(api, `/api/agents/categories/${seg(id)}`, { method: "DELETE" });

/** Where exports go: the desktop writes through the backend to a chosen path, the web page downloads. */
export interface ExportTarget {
  isDesktop: boolean;
  saveDialog(title: string, defaultName: string): Promise<string | null>;
  download(fileName: string, text: string): void;
}

export type ExportOutcome = { kind: "cancelled" } | { kind: "saved"; path: string } | { kind: "downloaded"; fileName: string };

async function exportVia(
  api: AgentApi, target: ExportTarget, path: string, body: Record<string, unknown>, title: string, fileName: string,
): Promise<ExportOutcome> {
  if (target.isDesktop) {
    const out = await target.saveDialog(title, fileName);
    if (!out) return { kind: "cancelled" };
    await call(api, path, json("POST", { ...body, output_path: out }));
    return { kind: "saved", path: out };
  }
  const pkg = await call<Record<string, unknown>>(api, path, json("POST", body));
  target.download(fileName, JSON.stringify(pkg, null, 2));
  return { kind: "downloaded", fileName };
}

export function exportOne(api: AgentApi, target: ExportTarget, id: string, title: string): Promise<ExportOutcome> {
  return exportVia(api, target, "/api/agents/package/export-json", { profile_id: id }, title, `${id}.json`);
}

export function exportBatch(api: AgentApi, target: ExportTarget, ids: string[], title: string): Promise<ExportOutcome> {
  return exportVia(api, target, "/api/agents/package/batch-export-json", { profile_ids: ids }, title, batchFileName(ids));
}

/** Imports a package; answers the backend's message, or null with the imported profile's name. */
export async function importPackage(api: AgentApi, file: File): Promise<{ message: string | null; name: string }> {
  const fd = new FormData();
  fd.append("file", file);
  const j = await call<{ message?: unknown; profile?: { name?: unknown } }>(api, "/api/agents/package/import", { method: "POST", body: fd });
  const name = typeof j.profile?.name === "string" ? j.profile.name : "";
  return { message: typeof j.message === "string" && j.message ? j.message : null, name };
}

/** Agents shown in the list (not hidden, in the chosen category) and the hidden ones. */
export function splitProfiles(all: Profile[], category: string | null): { shown: Profile[]; hidden: Profile[] } {
  return {
    shown: all.filter((p) => !p.hidden && (category === null || p.category === category)),
    hidden: all.filter((p) => p.hidden),
  };
}

/** Icon picker groups (emoji) and the line icons named by key. */
export const ICON_GROUPS: Array<{ key: string; icons: string[] }> = [
  { key: "common", icons: ["🤖", "🧠", "💡", "🚀", "⭐", "🔥", "🎯", "📌", "💬", "📝", "🔍", "⚙️", "🛠️", "📊", "🧩", "✨"] },
  { key: "people", icons: ["👨‍💻", "👩‍💻", "🧑‍🏫", "👨‍🔬", "👩‍🎨", "🧑‍💼", "👷", "🧑‍⚕️", "🕵️", "🧙", "🦸", "🧑‍🚀", "👨‍🍳", "🧑‍🔧", "👩‍⚖️", "🧑‍🎓"] },
  { key: "animals", icons: ["🐱", "🐶", "🦊", "🐼", "🦉", "🐯", "🦁", "🐨", "🐸", "🐙", "🦄", "🐝", "🐬", "🦅", "🐢", "🐧"] },
  { key: "objects", icons: ["📚", "💻", "📱", "🎨", "🎵", "📷", "🔧", "🔑", "📦", "🧪", "🔬", "📈", "🗂️", "✏️", "🧭", "⏰"] },
  { key: "nature", icons: ["🌟", "🌈", "🌊", "🌲", "🌸", "🍀", "🌙", "☀️", "⚡", "❄️", "🌍", "🔆", "🌵", "🍁", "🌻", "🌋"] },
  { key: "symbols", icons: ["❤️", "✅", "⚠️", "❓", "➕", "♻️", "🔔", "🏷️", "🔗", "🛡️", "⚖️", "🏆", "🎁", "💎", "🔒", "🆕"] },
];
export const LINE_ICONS = ["terminal", "code", "database", "globe", "shield", "book", "pen", "chart", "mail", "search", "cpu", "cloud"];
export const SVG_PREFIX = "svg:";

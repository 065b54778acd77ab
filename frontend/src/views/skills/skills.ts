// Installed skills, the skills file, the skill directory search, install and
// uninstall over HTTP or (desktop, backend down) through the program's bridge.
import type { CommandAnswer, CommandName, InvokeArgs } from "../../platform";
import { t } from "../../i18n";
import { bridgeSkills } from "../../service/control";
import { messageOf, withQuery, type ViewClient } from "../../service/viewClient";
import { standInWorkspace } from "../../service/configSource";
import { assertSameConnection, currentStamp, isStale, within, type ConnectionStamp } from "../../service/backend/connection";

export interface SkillSetting {
  key: string;
  label?: string;
  help?: string;
  type?: "text" | "secret" | "number" | "bool" | "select";
  min?: number;
  max?: number;
  options?: Array<string | { value: string; label?: string }>;
  default?: string | number | boolean;
  required?: boolean;
}

export interface Skill {
  skill_id?: string;
  name: string;
  description?: string;
  name_i18n?: Record<string, string>;
  description_i18n?: Record<string, string>;
  system?: boolean;
  enabled?: boolean;
  tool_name?: string;
  category?: string;
  path?: string;
  source_url?: string;
  config?: SkillSetting[];
}

export const skillKey = (s: Skill) => s.skill_id || s.name;

/** The name and description in the interface language ("zh" for any Chinese variant). */
export function localized(s: Skill, lang: string): { name: string; description: string } {
  const l = lang.toLowerCase().startsWith("zh") ? "zh" : lang.toLowerCase().split(/[-_]/)[0];
  return { name: s.name_i18n?.[l] || s.name, description: s.description_i18n?.[l] || s.description || "" };
}

/** The folder of a skill: its path's second-to-last segment. */
export function folderName(path: string | undefined): string {
  const parts = (path ?? "").split(/[\\/]/).filter(Boolean);
  return parts.length >= 2 ? parts[parts.length - 2] : "";
}

export function matchesFilter(s: Skill, q: string): boolean {
  const needle = q.trim().toLowerCase();
  if (!needle) return true;
  const hay = [s.name, s.description, s.category, folderName(s.path), s.source_url, ...Object.values(s.name_i18n ?? {}), ...Object.values(s.description_i18n ?? {})];
  return hay.some((x) => (x ?? "").toLowerCase().includes(needle));
}

export function settingsComplete(s: Skill, env: Record<string, string>): boolean {
  return (s.config ?? []).every((c) => !c.required || (env[c.key] ?? "").trim() !== "");
}

/** The skill's keys with each unset one given its default first. */
export function settingsToSave(s: Skill, env: Record<string, string>): { keys: string[]; defaults: Record<string, string> } {
  const defaults: Record<string, string> = {};
  for (const c of s.config ?? []) if (!(c.key in env) && c.default !== undefined) defaults[c.key] = String(c.default);
  return { keys: (s.config ?? []).map((c) => c.key), defaults };
}

export const enableMapOf = (skills: Skill[]): Record<string, boolean> =>
  Object.fromEntries(skills.map((s) => [skillKey(s), s.enabled !== false]));

export function skillsFile(skills: Skill[], enabled: Record<string, boolean>, now: Date = new Date()) {
  return {
    version: 1,
    external_allowlist: skills.filter((s) => !s.system && enabled[skillKey(s)] !== false).map(skillKey),
    updated_at: now.toISOString(),
  };
}

export type Op = "load" | "save" | "install" | "uninstall" | "reload" | "general";

/** The user's text for a failure, by kind. */
export function errorKindText(e: unknown, op: Op): string {
  const m = messageOf(e);
  if ((e as Error | null)?.name === "OtherConnectionError") return m;
  if (/abort|signal timed out|timeout/i.test(m)) return t("skills.errors.timeout");
  if (/Failed to fetch|NetworkError|ECONNREFUSED|net::|ERR_CONNECTION|Load failed/.test(m)) return t("skills.errors.network");
  if (/\b50\d\b|Internal Server Error/.test(m)) return t("skills.errors.server");
  return t(`skills.errors.${op}`);
}

export const alreadyInstalled = (m: string) => m.includes("该技能已安装") || m.toLowerCase().includes("already installed");

// ---- context -------------------------------------------------------------

export interface SkillsCtx {
  serviceRunning: boolean;
  isDesktop: boolean;
  dataMode: "local" | "remote";
  workspaceId: string | null;
  venvDir: string;
  /** The base the view's requests go to (a remote server's bridge is never the program's). */
  apiBaseUrl?: string;
}

export interface SkillsDeps {
  client: ViewClient;
  invoke: <K extends CommandName>(name: K, ...args: InvokeArgs<K>) => Promise<CommandAnswer<K>>;
  /** A GET of an outside JSON address with no credentials of the backend. */
  getOutsideJson: (url: string) => Promise<unknown>;
}

/** The program's bridge may stand in for the backend: only the local backend's, with a workspace. */
export const bridgeUsable = (c: SkillsCtx) =>
  standInWorkspace({
    isDesktop: c.isDesktop,
    dataMode: c.dataMode,
    httpApiBase: c.apiBaseUrl ?? "",
    shouldUseHttpApi: c.serviceRunning,
    workspaceId: c.workspaceId,
  }) !== null;

// Only used when `bridgeUsable` (a workspace is current); the program refuses an empty id.
const bridgeArgs = (c: SkillsCtx) => ({ venvDir: c.venvDir, workspaceId: c.workspaceId ?? "" });
const parseOut = (out: unknown) => (typeof out === "string" ? (JSON.parse(out) as unknown) : out);

/** The installed skills of the connection in use (an answer after a switch rejects as stale). */
export function loadInstalled(d: SkillsDeps, c: SkillsCtx): Promise<Skill[]> {
  return within(currentStamp(), listInstalled(d, c));
}

async function listInstalled(d: SkillsDeps, c: SkillsCtx): Promise<Skill[]> {
  if (c.serviceRunning) {
    try {
      const j = await d.client.get<{ skills?: Skill[] }>("/api/skills", { timeoutMs: 15_000 });
      return Array.isArray(j.skills) ? j.skills : [];
    } catch (e) {
      if (isStale(e) || !bridgeUsable(c)) throw e;
    }
  }
  if (!bridgeUsable(c)) return [];
  // An answer without a list leaves the skills unknown (as on the status panel), not "none installed".
  return bridgeSkills(await d.invoke("brivok_list_skills", bridgeArgs(c))) as unknown as Skill[];
}

/** Saves the allowlist of a list read under `readUnder`; a list of another connection is refused, nothing sent. */
export async function saveEnabled(
  d: SkillsDeps,
  c: SkillsCtx,
  file: ReturnType<typeof skillsFile>,
  readUnder: ConnectionStamp | null = null,
): Promise<void> {
  assertSameConnection(readUnder);
  if (c.serviceRunning) {
    const j = await d.client.post<{ error?: string }>("/api/config/skills", { content: file }, { timeoutMs: 5000 });
    if (j.error) throw new Error(j.error);
    await d.client.post("/api/skills/reload", {}, { timeoutMs: 10_000 }).catch(() => {});
    return;
  }
  if (!bridgeUsable(c)) throw new Error(t("skills.envNotReady"));
  await d.invoke("workspace_write_file", {
    workspaceId: c.workspaceId ?? "",
    relativePath: "data/skills.json",
    content: `${JSON.stringify(file, null, 2)}\n`,
  });
}

/** Installs from a directory entry, a URL or a folder; "already installed" counts as done. */
export async function installSkill(d: SkillsDeps, c: SkillsCtx, url: string, timeoutMs = 60_000, localFolder = false): Promise<void> {
  try {
    if (c.serviceRunning) {
      try {
        const j = await d.client.post<{ error?: string }>("/api/skills/install", { url }, { timeoutMs });
        if (j.error) throw new Error(j.error);
        return;
      } catch (e) {
        const m = messageOf(e);
        if (isStale(e) || !(localFolder && bridgeUsable(c) && /request[ _]cancel/.test(m))) throw e;
      }
    } else if (!bridgeUsable(c)) throw new Error(t("skills.envNotReady"));
    await d.invoke("brivok_install_skill", { ...bridgeArgs(c), url });
  } catch (e) {
    if (alreadyInstalled(messageOf(e))) return;
    throw e;
  }
}

/** Install waits: a directory entry and a local folder 60 s, a typed URL 120 s. */
export const INSTALL_TIMEOUT_MS = { entry: 60_000, url: 120_000, folder: 60_000 } as const;

/** Imports a skill from a local folder (60 s, falling back to the bridge when the request was cancelled). */
export function importFolder(d: SkillsDeps, c: SkillsCtx, dir: string): Promise<void> {
  return installSkill(d, c, dir, INSTALL_TIMEOUT_MS.folder, true);
}

/** What an install of `target` is found by afterwards: the id after "@", else the last segment of a URL or folder. */
export function installedTarget(target: string): string {
  const t = target.trim();
  const at = t.lastIndexOf("@");
  if (at >= 0 && !/[\\/]/.test(t.slice(at + 1))) return t.slice(at + 1);
  const parts = t.replace(/[?#].*$/, "").split(/[\\/]/).filter(Boolean);
  return (parts.at(-1) ?? t).replace(/\.git$/, "");
}

/** Whether a listed skill is the one just installed from `target`. */
export function isInstalledFrom(s: Skill, target: string | null): boolean {
  if (!target) return false;
  if (s.source_url && s.source_url === target) return true;
  const id = installedTarget(target);
  return skillKey(s) === id || s.name === id || folderName(s.path) === id;
}

/** The name a toast gives a skill: its Chinese name, else its English one, else the plain one. */
export function toastName(s: Skill): string {
  const m = s.name_i18n ?? {};
  const zh = Object.keys(m).find((k) => k.toLowerCase().startsWith("zh") && m[k]);
  return (zh && m[zh]) || m.en || s.name;
}

export async function uninstallSkill(d: SkillsDeps, c: SkillsCtx, key: string): Promise<void> {
  if (c.serviceRunning) {
    const j = await d.client.post<{ error?: string }>("/api/skills/uninstall", { skill_id: key }, { timeoutMs: 30_000 });
    if (j.error) throw new Error(j.error);
    return;
  }
  if (!c.isDesktop || !bridgeUsable(c)) throw new Error(t("skills.envNotReady"));
  await d.invoke("brivok_uninstall_skill", { ...bridgeArgs(c), skillName: key });
}

/** POST reload (an `error` in the answer is a failure). */
export async function reloadBackend(d: SkillsDeps, timeoutMs = 15_000): Promise<void> {
  const j = await d.client.post<{ error?: string }>("/api/skills/reload", {}, { timeoutMs });
  if (j.error) throw new Error(j.error);
}

export async function readContent(d: SkillsDeps, key: string): Promise<string> {
  const j = await d.client.get<{ content?: string; error?: string }>(`/api/skills/content/${encodeURIComponent(key)}`, { timeoutMs: 10_000 });
  if (j.error) throw new Error(j.error);
  return j.content ?? "";
}

export async function writeContent(d: SkillsDeps, key: string, content: string): Promise<void> {
  const j = await d.client.put<{ error?: string }>(`/api/skills/content/${encodeURIComponent(key)}`, { content }, { timeoutMs: 15_000 });
  if (j.error) throw new Error(j.error);
}

export function tidyMessage(skills: Skill[], enabled: Record<string, boolean>, lang: string): string {
  const list = skills
    .filter((s) => !s.system)
    .map((s) => {
      const l = localized(s, lang);
      return `${l.name} (${t(enabled[skillKey(s)] !== false ? "skills.stateOn" : "skills.stateOff")}): ${l.description}`;
    })
    .join("\n");
  return t("skills.tidyPrompt", { list });
}

/** Sends the tidy request and reads the answer stream to its end. */
export async function askTidy(d: SkillsDeps, message: string, nowMs = Date.now()): Promise<void> {
  const r = await d.client.raw(
    "/api/chat",
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ message, conversation_id: `skill-organize-${nowMs}`, depth: "deep" }) },
    { timeoutMs: 120_000 },
  );
  const reader = r.body?.getReader();
  if (!reader) return;
  for (;;) if ((await reader.read()).done) break;
}

// ---- the skill directory -------------------------------------------------

export const SKILL_DIRECTORY = "https://skills.brivok.com";

export interface DirectoryEntry {
  id: string;
  skillId: string;
  name: string;
  source?: string;
  installs?: number;
  url: string;
  author: string;
  installed: boolean;
}

export function toEntry(raw: Record<string, unknown>, installed: Skill[]): DirectoryEntry {
  const skillId = String(raw.skillId ?? raw.name ?? "");
  const source = typeof raw.source === "string" && raw.source ? raw.source : undefined;
  const url = source ? `${source}@${skillId}` : skillId;
  return {
    id: String(raw.id ?? url),
    skillId,
    name: String(raw.name ?? skillId),
    source,
    installs: typeof raw.installs === "number" ? raw.installs : undefined,
    url,
    author: source ? source.split("/")[0] || "unknown" : "unknown",
    installed: installed.some((s) => entryMatches(s, url, skillId)),
  };
}

export function entryMatches(s: Skill, url: string, skillId: string): boolean {
  if (s.source_url) return s.source_url === url;
  return s.name === skillId || folderName(s.path) === skillId;
}

/** Directory search: the order of sources depends on the mode; the first that answers wins. */
export async function searchDirectory(d: SkillsDeps, c: SkillsCtx, text: string): Promise<Array<Record<string, unknown>>> {
  const q = text.trim() || "agent";
  const direct = withQuery(`${SKILL_DIRECTORY}/api/search`, { q });
  const viaProgram = async () => parseOut(await d.invoke("http_get_json", { url: direct }));
  const viaBackend = () => d.client.get("/api/skills/marketplace", { query: { q }, timeoutMs: 10_000 });
  const viaPage = () => d.getOutsideJson(direct);
  const order =
    c.dataMode === "remote" ? [viaBackend, viaPage] : c.isDesktop ? [viaProgram, viaBackend, viaPage] : [viaBackend, viaPage];
  let last: unknown = null;
  for (const source of order) {
    try {
      const j = (await source()) as { skills?: unknown };
      if (j && Array.isArray(j.skills)) return j.skills as Array<Record<string, unknown>>;
      last = new Error("no skills in the answer");
    } catch (e) {
      last = e;
    }
  }
  throw last;
}

export interface Timers {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: never) => void;
}

/** Debounced search: 400 ms after the last keystroke (50 ms for an empty text); only the newest answer is used. */
export class DebouncedSearch<T> {
  private seq = 0;
  private timer: unknown = null;
  constructor(
    private run: (text: string) => Promise<T>,
    private onResult: (r: T) => void,
    private onError: (e: unknown) => void,
    private timers: Timers = globalThis as unknown as Timers,
  ) {}

  schedule(text: string): void {
    const my = ++this.seq;
    if (this.timer !== null) this.timers.clearTimeout(this.timer as never);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.run(text).then(
        (r) => my === this.seq && this.onResult(r),
        (e) => my === this.seq && this.onError(e),
      );
    }, text.trim() ? 400 : 50);
  }

  cancel(): void {
    this.seq++;
    if (this.timer !== null) this.timers.clearTimeout(this.timer as never);
    this.timer = null;
  }
}

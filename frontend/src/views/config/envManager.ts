// The shared `.env` draft of the configuration pages, the workspace file access with its
// HTTP-or-command fallback, and the apply-and-restart flow.
import { t, type TextKey } from "../../i18n";
import type { Store } from "../../service/store";

export const IM_KEYS = [
  "IM_CHAIN_PUSH", "TELEGRAM_ENABLED", "TELEGRAM_BOT_TOKEN", "TELEGRAM_PROXY", "TELEGRAM_REQUIRE_PAIRING",
  "TELEGRAM_PAIRING_CODE", "TELEGRAM_WEBHOOK_URL", "FEISHU_ENABLED", "FEISHU_APP_ID", "FEISHU_APP_SECRET",
  "WEWORK_ENABLED", "WEWORK_CORP_ID", "WEWORK_TOKEN", "WEWORK_ENCODING_AES_KEY", "WEWORK_CALLBACK_PORT",
  "WEWORK_CALLBACK_HOST", "WEWORK_MODE", "WEWORK_WS_ENABLED", "WEWORK_WS_BOT_ID", "WEWORK_WS_SECRET",
  "DINGTALK_ENABLED", "DINGTALK_CLIENT_ID", "DINGTALK_CLIENT_SECRET", "ONEBOT_ENABLED", "ONEBOT_MODE",
  "ONEBOT_WS_URL", "ONEBOT_REVERSE_HOST", "ONEBOT_REVERSE_PORT", "ONEBOT_ACCESS_TOKEN", "QQBOT_ENABLED",
  "QQBOT_APP_ID", "QQBOT_APP_SECRET", "QQBOT_SANDBOX", "QQBOT_MODE", "QQBOT_WEBHOOK_PORT", "QQBOT_WEBHOOK_PATH",
  "WECHAT_ENABLED", "WECHAT_TOKEN",
];

export const TOOLS_KEYS = [
  "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "FORCE_IPV4", "TOOL_MAX_PARALLEL", "FORCE_TOOL_CALL_MAX_RETRIES",
  "FORCE_TOOL_CALL_IM_FLOOR", "CONFIRMATION_TEXT_MAX_RETRIES", "ALLOW_PARALLEL_TOOLS_WITH_INTERRUPT_CHECKS",
  "MCP_ENABLED", "MCP_TIMEOUT", "DESKTOP_ENABLED", "DESKTOP_DEFAULT_MONITOR", "DESKTOP_COMPRESSION_QUALITY",
  "DESKTOP_MAX_WIDTH", "DESKTOP_MAX_HEIGHT", "DESKTOP_CACHE_TTL", "DESKTOP_UIA_TIMEOUT", "DESKTOP_UIA_RETRY_INTERVAL",
  "DESKTOP_UIA_MAX_RETRIES", "DESKTOP_VISION_ENABLED", "DESKTOP_VISION_MAX_RETRIES", "DESKTOP_VISION_TIMEOUT",
  "DESKTOP_CLICK_DELAY", "DESKTOP_TYPE_INTERVAL", "DESKTOP_MOVE_DURATION", "DESKTOP_FAILSAFE", "DESKTOP_PAUSE",
  "WHISPER_MODEL", "WHISPER_LANGUAGE", "GITHUB_TOKEN",
];

export const AGENT_KEYS = [
  "AGENT_NAME", "MAX_ITERATIONS", "SELFCHECK_AUTOFIX", "THINKING_MODE", "PROGRESS_TIMEOUT_SECONDS",
  "HARD_TIMEOUT_SECONDS", "EMBEDDING_MODEL", "EMBEDDING_DEVICE", "MODEL_DOWNLOAD_SOURCE", "MEMORY_HISTORY_DAYS",
  "MEMORY_MAX_HISTORY_FILES", "MEMORY_MAX_HISTORY_SIZE_MB", "PERSONA_NAME", "PROACTIVE_ENABLED",
  "PROACTIVE_MAX_DAILY_MESSAGES", "PROACTIVE_MIN_INTERVAL_MINUTES", "PROACTIVE_QUIET_HOURS_START",
  "PROACTIVE_QUIET_HOURS_END", "PROACTIVE_IDLE_THRESHOLD_HOURS", "STICKER_ENABLED", "STICKER_DATA_DIR",
  "SCHEDULER_TIMEZONE", "SCHEDULER_TASK_TIMEOUT",
];

export const ADVANCED_KEYS = [
  "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "FORCE_IPV4", "DATABASE_PATH", "LOG_LEVEL", "LOG_DIR", "LOG_FILE_PREFIX",
  "LOG_MAX_SIZE_MB", "LOG_BACKUP_COUNT", "LOG_RETENTION_DAYS", "LOG_FORMAT", "LOG_TO_CONSOLE", "LOG_TO_FILE",
  "DESKTOP_NOTIFY_ENABLED", "DESKTOP_NOTIFY_SOUND", "SESSION_TIMEOUT_MINUTES", "SESSION_MAX_HISTORY",
  "SESSION_STORAGE_PATH", "API_HOST", "TRUST_PROXY", "BACKUP_ENABLED", "BACKUP_PATH", "BACKUP_CRON",
  "BACKUP_MAX_BACKUPS", "BACKUP_INCLUDE_USERDATA", "BACKUP_INCLUDE_MEDIA", "CONTEXT_MAX_WINDOW",
  "CONTEXT_COMPRESSION_RATIO", "CONTEXT_COMPRESSION_THRESHOLD", "CONTEXT_BOUNDARY_COMPRESSION_RATIO",
  "CONTEXT_MIN_RECENT_TURNS", "CONTEXT_ENABLE_TOOL_COMPRESSION", "CONTEXT_LARGE_TOOL_THRESHOLD",
];

export type FooterStep = "im" | "tools" | "agent" | "advanced";

/** The keys the footer of each step saves, and the message it confirms with. */
export const STEP_SAVE: Record<FooterStep, { keys: string[]; saved: TextKey }> = {
  im: { keys: IM_KEYS, saved: "config.saved.im" },
  tools: { keys: TOOLS_KEYS, saved: "config.saved.tools" },
  agent: { keys: AGENT_KEYS, saved: "config.saved.agent" },
  advanced: { keys: ADVANCED_KEYS, saved: "config.saved.advanced" },
};

export const ENV_DEFAULTS: Record<string, string> = { DESKTOP_ENABLED: "true", MCP_ENABLED: "true" };
export const REMOTE_ID = "__remote__";

/** `.env` lines: trimmed, blanks and comments skipped, key before the first "=", value after it as is. */
export function parseEnvText(content: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of content.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    const key = line.slice(0, eq).trim();
    if (!key) continue;
    env[key] = line.slice(eq + 1);
  }
  return env;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export interface EnvDeps {
  isDesktop: boolean;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  fetch(url: string, init?: RequestInit): Promise<Response>;
  warn(msg: string, extra?: Record<string, unknown>): void;
  /** Shown for 6 s when a saved configuration file was not hot-reloaded. */
  warnToast(text: string): void;
}

/** What the root currently knows; read at each call. */
export interface EnvContext {
  workspaceId: string | null;
  shouldUseHttpApi: boolean;
  httpApiBase: string;
}

interface DraftState {
  envDraft: Record<string, string>;
}

async function timed(deps: EnvDeps, url: string, init: RequestInit = {}, timeoutMs = 10000): Promise<Response> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    return await deps.fetch(url, { ...init, signal: ctl.signal });
  } finally {
    clearTimeout(timer);
  }
}

async function getJson(deps: EnvDeps, url: string, timeoutMs?: number): Promise<Record<string, unknown>> {
  const r = await timed(deps, url, {}, timeoutMs);
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  const j = (await r.json()) as unknown;
  return j && typeof j === "object" ? (j as Record<string, unknown>) : {};
}

async function postJson(deps: EnvDeps, url: string, body: unknown, timeoutMs?: number): Promise<Record<string, unknown>> {
  const r = await timed(
    deps,
    url,
    { method: "POST", headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) },
    timeoutMs,
  );
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  try {
    const j = (await r.json()) as unknown;
    return j && typeof j === "object" ? (j as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** The env manager: the draft lives in the shared service store so the status panel sees it too. */
export class EnvManager {
  private loadedFor = "";
  secretShown: Record<string, boolean> = {};

  constructor(
    private readonly deps: EnvDeps,
    private readonly store: Store<DraftState & object>,
    private readonly ctx: () => EnvContext,
  ) {}

  get envDraft(): Record<string, string> {
    return this.store.get().envDraft;
  }

  setEnvDraft(next: Record<string, string> | ((d: Record<string, string>) => Record<string, string>)): void {
    const d = typeof next === "function" ? next(this.envDraft) : next;
    this.store.set({ envDraft: d });
  }

  setKey(key: string, value: string): void {
    this.setEnvDraft((d) => ({ ...d, [key]: value }));
  }

  /** The draft is loaded for `id` only while it holds something: others empty it on switch and disconnect. */
  isLoadedFor(id: string): boolean {
    return this.loadedFor === id && Object.keys(this.envDraft).length > 0;
  }

  async ensureEnvLoaded(workspaceId: string | null): Promise<Record<string, string>> {
    const c = this.ctx();
    const id = workspaceId ?? (c.shouldUseHttpApi ? REMOTE_ID : "");
    if (id && this.isLoadedFor(id)) return this.envDraft;
    let env: Record<string, string> | null = null;
    if (c.shouldUseHttpApi) {
      try {
        const j = await getJson(this.deps, `${c.httpApiBase}/api/config/env`);
        env = {};
        if (j.env && typeof j.env === "object")
          for (const [k, v] of Object.entries(j.env as Record<string, unknown>)) env[k] = v == null ? "" : String(v);
      } catch (e) {
        this.deps.warn("read env over HTTP failed", { error: errorText(e) });
      }
    }
    if (env === null && this.deps.isDesktop && workspaceId) {
      try {
        env = parseEnvText(await this.deps.invoke<string>("workspace_read_file", { workspaceId, relativePath: ".env" }));
      } catch (e) {
        this.deps.warn("read .env failed", { error: errorText(e) });
      }
    }
    const draft = { ...ENV_DEFAULTS, ...(env ?? {}) };
    this.store.set({ envDraft: draft });
    this.loadedFor = id;
    return draft;
  }

  async saveEnvKeys(keys: string[]): Promise<void> {
    const draft = this.envDraft;
    const entries: Record<string, string> = {};
    const deleteKeys: string[] = [];
    for (const k of keys) {
      if (!Object.prototype.hasOwnProperty.call(draft, k)) continue;
      const v = (draft[k] ?? "").trim();
      if (v) entries[k] = v;
      else deleteKeys.push(k);
    }
    if (Object.keys(entries).length === 0 && deleteKeys.length === 0) return;
    const c = this.ctx();
    if (c.shouldUseHttpApi) {
      try {
        await postJson(this.deps, `${c.httpApiBase}/api/config/env`, { entries, delete_keys: deleteKeys });
        return;
      } catch (e) {
        this.deps.warn("save env over HTTP failed, writing the workspace file", { error: errorText(e) });
      }
    }
    if (!this.deps.isDesktop || !c.workspaceId) return;
    await this.ensureEnvLoaded(c.workspaceId);
    const list = [
      ...Object.entries(entries).map(([key, value]) => ({ key, value })),
      ...deleteKeys.map((key) => ({ key, value: "" })),
    ];
    await this.deps.invoke("workspace_update_env", { workspaceId: c.workspaceId, entries: list });
  }

  resetEnvLoaded(): void {
    this.loadedFor = "";
    this.store.set({ envDraft: {} });
  }

  markEnvLoaded(id: string): void {
    this.loadedFor = id;
  }

  // ---- workspace files ----

  async readWorkspaceFile(path: string): Promise<string> {
    const c = this.ctx();
    if (c.shouldUseHttpApi) {
      try {
        if (path === "data/llm_endpoints.json") {
          const j = await getJson(this.deps, `${c.httpApiBase}/api/config/endpoints`);
          return JSON.stringify(j.raw !== undefined && j.raw !== null ? j.raw : { endpoints: j.endpoints ?? [] });
        }
        if (path === "data/skills.json") {
          const j = await getJson(this.deps, `${c.httpApiBase}/api/config/skills`);
          return JSON.stringify(j.skills ?? {});
        }
        if (path === ".env") {
          const j = await getJson(this.deps, `${c.httpApiBase}/api/config/env`);
          return typeof j.raw === "string" ? j.raw : "";
        }
      } catch (e) {
        this.deps.warn(`read ${path} over HTTP failed`, { error: errorText(e) });
      }
    }
    if (this.deps.isDesktop && c.workspaceId)
      return this.deps.invoke<string>("workspace_read_file", { workspaceId: c.workspaceId, relativePath: path });
    throw new Error(t("config.readFailed", { path }));
  }

  async writeWorkspaceFile(path: string, content: string): Promise<void> {
    const c = this.ctx();
    if (c.shouldUseHttpApi) {
      try {
        if (path === "data/llm_endpoints.json") {
          await postJson(this.deps, `${c.httpApiBase}/api/config/endpoints`, { content: JSON.parse(content) });
          if (!(await this.reloadConfig())) this.deps.warnToast(t("config.reloadIgnored"));
          return;
        }
        if (path === "data/skills.json") {
          await postJson(this.deps, `${c.httpApiBase}/api/config/skills`, { content: JSON.parse(content) });
          await postJson(this.deps, `${c.httpApiBase}/api/skills/reload`, {}).catch(() => {});
          return;
        }
      } catch (e) {
        this.deps.warn(`write ${path} over HTTP failed`, { error: errorText(e) });
      }
    }
    if (this.deps.isDesktop && c.workspaceId) {
      await this.deps.invoke("workspace_write_file", { workspaceId: c.workspaceId, relativePath: path, content });
      return;
    }
    throw new Error(t("config.writeFailed", { path }));
  }

  /** Asks the backend to reload its configuration; false when it did not. */
  async reloadConfig(): Promise<boolean> {
    const c = this.ctx();
    if (!c.shouldUseHttpApi) return false;
    try {
      const j = await postJson(this.deps, `${c.httpApiBase}/api/config/reload`, undefined, 3000);
      if (j.reloaded === true) return true;
      this.deps.warn("config reload refused", { reason: typeof j.reason === "string" ? j.reason : "unknown" });
      return false;
    } catch {
      return false;
    }
  }
}

// The `.env` draft of the configuration pages (kept in the store, so the status panel sees it too)
// and the workspace file access with its HTTP-or-command fallback.
import { t } from "../i18n";
import type { Invoke } from "../platform";
import { mayWriteWorkspace } from "./backend/base";
import { parseEnv } from "./backend/env";
import { errorText } from "./backend/errors";
import { BackendApi, type Send } from "./backend/routes";
import {
  CLEARED_DRAFT,
  ENV_DEFAULTS,
  REMOTE_ID,
  editDraftPatch,
  loadDraftPatch,
  savedDraftPatch,
  type DataMode,
  type ServiceState,
  type Store,
} from "./store";

export { ENV_DEFAULTS, REMOTE_ID };

export interface EnvDeps {
  isDesktop: boolean;
  invoke: Invoke;
  /** One backend request (`backendRequest` in the page). */
  send: Send;
  warn(msg: string, extra?: Record<string, unknown>): void;
  /** Shown for 6 s when a saved configuration file was not hot-reloaded. */
  warnToast(text: string): void;
}

/** What the root currently knows; read at each call. */
export interface EnvContext {
  workspaceId: string | null;
  shouldUseHttpApi: boolean;
  httpApiBase: string;
  /**
   * In remote mode the draft belongs to the remote service: a failed save never writes the local
   * workspace, unless the "remote" service is the program's own local backend (`mayWriteWorkspace`).
   */
  dataMode?: DataMode;
}

/** The env manager: loads, edits and saves the draft that lives in the store. */
export class EnvManager {
  secretShown: Record<string, boolean> = {};

  constructor(
    private readonly deps: EnvDeps,
    private readonly store: Store<ServiceState>,
    private readonly ctx: () => EnvContext,
  ) {}

  private api(): BackendApi {
    return new BackendApi(this.ctx().httpApiBase, this.deps.send);
  }

  get envDraft(): Record<string, string> {
    return this.store.get().envDraft;
  }

  /** A user's edit: the key keeps its value through later loads until it is saved. */
  setKey(key: string, value: string): void {
    this.store.set((s) => editDraftPatch(s, key, value));
  }

  /** The draft is loaded for `id` only while it holds something: others empty it on switch and disconnect. */
  isLoadedFor(id: string): boolean {
    return this.store.get().envLoadedFor === id && Object.keys(this.envDraft).length > 0;
  }

  async ensureEnvLoaded(workspaceId: string | null): Promise<Record<string, string>> {
    const c = this.ctx();
    const id = workspaceId ?? (c.shouldUseHttpApi ? REMOTE_ID : "");
    if (id && this.isLoadedFor(id)) return this.envDraft;
    let env: Record<string, string> | null = null;
    if (c.shouldUseHttpApi) {
      try {
        env = (await this.api().configEnv()).env;
      } catch (e) {
        this.deps.warn("read env over HTTP failed", { error: errorText(e) });
      }
    }
    if (env === null && this.deps.isDesktop && workspaceId) {
      try {
        env = parseEnv(await this.deps.invoke("workspace_read_file", { workspaceId, relativePath: ".env" }));
      } catch (e) {
        this.deps.warn("read .env failed", { error: errorText(e) });
      }
    }
    this.store.set((s) => loadDraftPatch(s, env ?? {}, id));
    return this.envDraft;
  }

  /**
   * Writes the listed keys present in the draft (a blank value removes the key). Resolves only when
   * they were written: over HTTP while the service answers, else (or, locally, when that fails)
   * through the workspace file command. A remote service's values are never written locally.
   */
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
    const written = [...Object.keys(entries), ...deleteKeys];
    const c = this.ctx();
    if (c.shouldUseHttpApi) {
      try {
        await this.api().saveConfigEnv({ entries, delete_keys: deleteKeys });
        this.store.set((s) => savedDraftPatch(s, written));
        return;
      } catch (e) {
        if (!mayWriteWorkspace(c.dataMode, c.httpApiBase, this.deps.isDesktop)) throw e;
        this.deps.warn("save env over HTTP failed, writing the workspace file", { error: errorText(e) });
      }
    }
    if (!this.deps.isDesktop || !c.workspaceId) throw new Error(t("config.saveFailedNoWorkspace"));
    const list = [
      ...Object.entries(entries).map(([key, value]) => ({ key, value })),
      ...deleteKeys.map((key) => ({ key, value: "" })),
    ];
    await this.deps.invoke("workspace_update_env", { workspaceId: c.workspaceId, entries: list });
    this.store.set((s) => savedDraftPatch(s, written));
  }

  /** Forgets the draft (disconnect, workspace switch). */
  resetEnvLoaded(): void {
    this.store.set(CLEARED_DRAFT);
  }

  markEnvLoaded(id: string): void {
    this.store.set({ envLoadedFor: id });
  }

  // ---- workspace files ----

  async readWorkspaceFile(path: string): Promise<string> {
    const c = this.ctx();
    if (c.shouldUseHttpApi) {
      try {
        const api = this.api();
        if (path === "data/llm_endpoints.json") {
          const j = await api.configEndpoints();
          return JSON.stringify(j.raw !== undefined && j.raw !== null ? j.raw : { endpoints: j.endpoints ?? [] });
        }
        if (path === "data/skills.json") return JSON.stringify(await api.configSkills());
        if (path === ".env") return (await api.configEnv()).raw;
      } catch (e) {
        this.deps.warn(`read ${path} over HTTP failed`, { error: errorText(e) });
      }
    }
    if (this.deps.isDesktop && c.workspaceId)
      return this.deps.invoke("workspace_read_file", { workspaceId: c.workspaceId, relativePath: path });
    throw new Error(t("config.readFailed", { path }));
  }

  async writeWorkspaceFile(path: string, content: string): Promise<void> {
    const c = this.ctx();
    if (c.shouldUseHttpApi) {
      try {
        const api = this.api();
        if (path === "data/llm_endpoints.json") {
          await api.saveConfigEndpoints(JSON.parse(content));
          if (!(await this.reloadConfig())) this.deps.warnToast(t("config.reloadIgnored"));
          return;
        }
        if (path === "data/skills.json") {
          await api.saveConfigSkills(JSON.parse(content));
          await api.reloadSkills().catch(() => {});
          return;
        }
      } catch (e) {
        if (!mayWriteWorkspace(c.dataMode, c.httpApiBase, this.deps.isDesktop)) throw e;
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
      const r = await this.api().reloadConfig(3000);
      if (r.reloaded) return true;
      this.deps.warn("config reload refused", { reason: r.reason });
      return false;
    } catch {
      return false;
    }
  }
}

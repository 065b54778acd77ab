// The `.env` draft of the configuration pages (kept in the store, so the status panel sees it too)
// and the workspace file access with its HTTP-or-command fallback.
import { t } from "../i18n";
import type { Invoke } from "../platform";
import { parseEnv } from "./backend/env";
import { errorText } from "./backend/errors";
import { assertSameConnection, currentStamp, isCurrent, isStale, within } from "./backend/connection";
import { BackendApi, type Send } from "./backend/routes";
import {
  ConfigReadError,
  draftOwner,
  isRemoteOwner,
  mayWriteWorkspace,
  readConfig,
  standInWorkspace,
  type ConfigTarget,
} from "./configSource";
import {
  CLEARED_DRAFT,
  ENV_DEFAULTS,
  REMOTE_ID,
  editDraftPatch,
  loadDraftPatchUnder,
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
   * In remote mode the draft belongs to the remote service: nothing is read from or written to the
   * local workspace, unless the "remote" service is the program's own local backend (`configSource`).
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

  /** The connection as the configuration reads see it (`workspaceId` in place of the current one when given). */
  private target(workspaceId?: string | null): ConfigTarget {
    const c = this.ctx();
    return {
      isDesktop: this.deps.isDesktop,
      dataMode: c.dataMode,
      httpApiBase: c.httpApiBase,
      shouldUseHttpApi: c.shouldUseHttpApi,
      workspaceId: workspaceId === undefined ? c.workspaceId : workspaceId,
    };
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
    const s = this.store.get();
    return s.envLoadedFor === id && isCurrent(s.envStamp) && Object.keys(this.envDraft).length > 0;
  }

  /**
   * Loads the `.env` of the connected server (the workspace's file stands in for the local backend
   * only). A remote server that does not answer leaves no other owner's values in the draft, records
   * the error (`envReadError`) and rejects with it.
   */
  async ensureEnvLoaded(workspaceId: string | null): Promise<Record<string, string>> {
    const c = this.target(workspaceId);
    const id = draftOwner(c);
    if (id && this.isLoadedFor(id)) return this.envDraft;
    // The draft belongs to the connection it is read under: an answer after a switch is dropped.
    const stamp = currentStamp();
    let env: Record<string, string>;
    try {
      env = await within(
        stamp,
        readConfig(c, ".env", {
          http: async () => (await this.api().configEnv()).env,
          local: async (ws) => parseEnv(await this.deps.invoke("workspace_read_file", { workspaceId: ws, relativePath: ".env" })),
          none: () => ({}),
          onHttpFailure: (e) => this.deps.warn("read env over HTTP failed", { error: errorText(e) }),
        }),
      );
    } catch (e) {
      if (isStale(e)) throw e;
      if (e instanceof ConfigReadError) {
        const other = this.store.get().envLoadedFor;
        this.store.set({ ...(other !== "" && other !== id ? CLEARED_DRAFT : {}), envReadError: e.message });
        throw e;
      }
      this.deps.warn("read .env failed", { error: errorText(e) });
      env = {};
    }
    this.store.set((s) => loadDraftPatchUnder(s, env, id, stamp));
    return this.envDraft;
  }

  /**
   * Writes the listed keys present in the draft (a blank value removes the key). Resolves only when
   * they were written: over HTTP while the service answers, else (or, locally, when that fails)
   * through the workspace file command. A remote service gets only a draft read from it, and its
   * values are never written locally.
   */
  async saveEnvKeys(keys: string[]): Promise<void> {
    const c = this.target();
    const owner = draftOwner(c);
    if (isRemoteOwner(owner) && this.store.get().envLoadedFor !== owner) throw new Error(t("config.saveBlocked"));
    // A draft read under another connection (a server left since) is never written here.
    assertSameConnection(this.store.get().envStamp);
    const stamp = currentStamp();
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
    if (c.shouldUseHttpApi) {
      try {
        await this.api().saveConfigEnv({ entries, delete_keys: deleteKeys });
        this.store.set((s) => savedDraftPatch(s, written));
        return;
      } catch (e) {
        if (isStale(e) || !mayWriteWorkspace(c)) throw e;
        this.deps.warn("save env over HTTP failed, writing the workspace file", { error: errorText(e) });
      }
    }
    const ws = standInWorkspace(c);
    if (!ws) throw new Error(t("config.saveFailedNoWorkspace"));
    const list = [
      ...Object.entries(entries).map(([key, value]) => ({ key, value })),
      ...deleteKeys.map((key) => ({ key, value: "" })),
    ];
    await within(stamp, this.deps.invoke("workspace_update_env", { workspaceId: ws, entries: list }));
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

  /** A configuration file of the connected server; the workspace's own file stands in for the local backend only. */
  async readWorkspaceFile(path: string): Promise<string> {
    const c = this.target();
    return within(currentStamp(), readConfig(c, path, {
      http: async () => {
        const api = this.api();
        if (path === "data/llm_endpoints.json") {
          const j = await api.configEndpoints();
          return JSON.stringify(j.raw !== undefined && j.raw !== null ? j.raw : { endpoints: j.endpoints ?? [] });
        }
        if (path === "data/skills.json") return JSON.stringify(await api.configSkills());
        if (path === ".env") return (await api.configEnv()).raw;
        throw new Error(`no configuration route for ${path}`);
      },
      local: (ws) => this.deps.invoke("workspace_read_file", { workspaceId: ws, relativePath: path }),
      none: () => {
        throw new Error(t("config.readFailed", { path }));
      },
      onHttpFailure: (e) => this.deps.warn(`read ${path} over HTTP failed`, { error: errorText(e) }),
    }));
  }

  async writeWorkspaceFile(path: string, content: string): Promise<void> {
    const c = this.target();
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
        if (isStale(e) || !mayWriteWorkspace(c)) throw e;
        this.deps.warn(`write ${path} over HTTP failed`, { error: errorText(e) });
      }
    }
    const ws = standInWorkspace(c);
    if (ws) {
      await this.deps.invoke("workspace_write_file", { workspaceId: ws, relativePath: path, content });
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

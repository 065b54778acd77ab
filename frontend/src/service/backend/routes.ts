// One typed function per backend route. A `BackendApi` is bound to a base URL (or a function
// answering the current one); views get it from `useBackend()` and never build URLs themselves.
import { HttpError } from "./errors";
import { backendRequest, httpError, type RequestOptions } from "./request";

/** Sends one request; answers whatever status came back (rejects only when nothing answered). */
export type Send = (url: string, init?: RequestOptions) => Promise<Response>;

export type Json = Record<string, unknown>;

export interface HealthInfo {
  ok: boolean;
  status: number;
  body: Json;
}

export interface EnvWrite {
  entries: Record<string, string>;
  delete_keys: string[];
}

function asObject(v: unknown): Json {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {};
}

export function list(v: unknown): Json[] {
  return Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as Json[]) : [];
}

export class BackendApi {
  constructor(
    private readonly baseOf: string | (() => string),
    private readonly send: Send = backendRequest,
  ) {}

  get base(): string {
    return typeof this.baseOf === "function" ? this.baseOf() : this.baseOf;
  }

  /** The same routes on another base (the local service, a server being connected). */
  at(base: string): BackendApi {
    return new BackendApi(base, this.send);
  }

  /** The absolute URL of a backend path ("/api/..."), for frames, links and downloads. */
  url(path: string): string {
    return `${this.base}${path}`;
  }

  /** A request answered whatever its status. */
  raw(path: string, init: RequestOptions = {}): Promise<Response> {
    return this.send(this.url(path), init);
  }

  /** A request whose non-OK answer throws `HttpError`; answers the response. */
  async request(path: string, init: RequestOptions = {}): Promise<Response> {
    const r = await this.raw(path, init);
    if (!r.ok) throw await httpError(r);
    return r;
  }

  /** A JSON request; a non-object body reads as {}; an empty body reads as {}. */
  async json<T = Json>(path: string, init: RequestOptions = {}): Promise<T> {
    const r = await this.request(path, init);
    const text = await r.text();
    if (!text.trim()) return {} as T;
    return JSON.parse(text) as T;
  }

  get<T = Json>(path: string, opts: RequestOptions = {}): Promise<T> {
    return this.json<T>(path, { ...opts, method: "GET" });
  }

  post<T = Json>(path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
    return this.json<T>(path, withBody("POST", body, opts));
  }

  put<T = Json>(path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
    return this.json<T>(path, withBody("PUT", body, opts));
  }

  patch<T = Json>(path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
    return this.json<T>(path, withBody("PATCH", body, opts));
  }

  del<T = Json>(path: string, opts: RequestOptions = {}): Promise<T> {
    return this.json<T>(path, { ...opts, method: "DELETE" });
  }

  // ---- health and service ----

  /** GET /api/health: whether it answered OK, and its JSON body ({} when not JSON). Rejects when nothing answered. */
  async health(timeoutMs = 5000): Promise<HealthInfo> {
    const r = await this.raw("/api/health", { timeoutMs });
    let body: Json = {};
    if (r.ok) {
      try {
        body = asObject(await r.json());
      } catch {
        body = {};
      }
    }
    return { ok: r.ok, status: r.status, body };
  }

  /** POST /api/health/check: the `results` of all endpoints or of one. */
  async healthCheck(endpointName?: string, timeoutMs = 60000): Promise<Json[]> {
    const body = await this.post("/api/health/check", endpointName ? { endpoint_name: endpointName } : {}, { timeoutMs });
    return list(body.results);
  }

  /** POST /api/shutdown: true on a success answer. */
  async shutdown(timeoutMs = 2000): Promise<boolean> {
    const r = await this.raw("/api/shutdown", { method: "POST", timeoutMs });
    return r.ok;
  }

  async imChannels(timeoutMs = 5000): Promise<Json[]> {
    return list((await this.get("/api/im/channels", { timeoutMs })).channels);
  }

  async serviceLog(tailBytes = 60000): Promise<{ path: string; content: string; truncated: boolean }> {
    const b = await this.get(`/api/logs/service?tail_bytes=${tailBytes}`);
    return { path: String(b.path ?? ""), content: String(b.content ?? ""), truncated: b.truncated === true };
  }

  // ---- configuration ----

  /** GET /api/config/env: the `env` map (values as text) and the `raw` file text. */
  async configEnv(): Promise<{ env: Record<string, string>; raw: string }> {
    const b = await this.get("/api/config/env");
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries(asObject(b.env))) env[k] = v == null ? "" : String(v);
    return { env, raw: typeof b.raw === "string" ? b.raw : "" };
  }

  async saveConfigEnv(write: EnvWrite): Promise<void> {
    await this.post("/api/config/env", write);
  }

  async configEndpoints(): Promise<Json> {
    return this.get("/api/config/endpoints");
  }

  async saveConfigEndpoints(content: unknown): Promise<void> {
    await this.post("/api/config/endpoints", { content });
  }

  async endpointStatus(): Promise<Json[]> {
    return list((await this.get("/api/config/endpoint-status")).endpoints);
  }

  async models(): Promise<Json[]> {
    return list((await this.get("/api/models")).models);
  }

  /** GET /api/skills: the `skills` list; a body without one is an error. */
  async skills(): Promise<Json[]> {
    const b = await this.get("/api/skills");
    if (!Array.isArray(b.skills)) throw new Error("no skills list");
    return list(b.skills);
  }

  async configSkills(): Promise<unknown> {
    return (await this.get("/api/config/skills")).skills ?? {};
  }

  async saveConfigSkills(content: unknown): Promise<void> {
    await this.post("/api/config/skills", { content });
  }

  async reloadSkills(): Promise<void> {
    await this.post("/api/skills/reload", {});
  }

  /** POST /api/config/reload: {reloaded, reason}. */
  async reloadConfig(timeoutMs = 3000): Promise<{ reloaded: boolean; reason: string }> {
    const b = await this.post("/api/config/reload", undefined, { timeoutMs });
    return { reloaded: b.reloaded === true, reason: typeof b.reason === "string" ? b.reason : "unknown" };
  }

  async restartBackend(): Promise<void> {
    await this.post("/api/config/restart", {});
  }

  async disabledViews(): Promise<string[]> {
    const b = await this.get("/api/config/disabled-views");
    return Array.isArray(b.disabled_views) ? b.disabled_views.filter((v): v is string => typeof v === "string") : [];
  }

  async setDisabledViews(views: string[]): Promise<void> {
    await this.post("/api/config/disabled-views", { views });
  }

  async agentMode(): Promise<boolean> {
    return (await this.get("/api/config/agent-mode")).multi_agent_enabled === true;
  }

  async setAgentMode(enabled: boolean): Promise<void> {
    await this.post("/api/config/agent-mode", { enabled });
  }

  /** POST /api/config/list-models: the answer body; a non-OK answer throws with its `error` or `detail`. */
  async listModels(req: { api_type: string; base_url: string; provider_slug: string | null; api_key: string }): Promise<unknown> {
    const r = await this.raw("/api/config/list-models", withBody("POST", req, { timeoutMs: 30000 }));
    const text = await r.text();
    let body: unknown = null;
    try {
      body = JSON.parse(text);
    } catch {
      /* not JSON */
    }
    if (!r.ok) {
      const b = asObject(body);
      const msg = (typeof b.error === "string" && b.error) || (typeof b.detail === "string" && b.detail) || "";
      throw new HttpError(r.status, msg || text.slice(0, 200), text);
    }
    return body;
  }

  async providers(): Promise<unknown> {
    const b = await this.json<unknown>("/api/config/providers", { method: "GET", timeoutMs: 5000 });
    return Array.isArray(b) ? b : asObject(b).providers;
  }

  // ---- authentication pages ----

  async passwordHint(): Promise<string> {
    const b = await this.get("/api/auth/password-hint");
    return typeof b.hint === "string" ? b.hint : "";
  }

  async changePassword(newPassword: string): Promise<void> {
    await this.post("/api/auth/change-password", { new_password: newPassword });
  }
}

function withBody(method: string, body: unknown, opts: RequestOptions): RequestOptions {
  if (body === undefined) return { ...opts, method };
  return {
    ...opts,
    method,
    headers: { "Content-Type": "application/json", ...(opts.headers as Record<string, string> | undefined) },
    body: JSON.stringify(body),
  };
}

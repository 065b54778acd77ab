// A small JSON client over the page's request wrapper, handed to view logic so
// tests can drive it with a fake.
import { assertSameConnection, type ConnectionStamp } from "./backend/connection";
export type FetchLike = (url: string, init?: RequestInit) => Promise<Response>;

export interface RequestOpts {
  /** Time-out in ms (the wrapper's 10 s default when absent). */
  timeoutMs?: number;
  /** Query parameters; undefined and empty values are left out. */
  query?: Record<string, string | number | boolean | undefined | null>;
}

export interface ViewClient {
  get<T = Record<string, unknown>>(path: string, opts?: RequestOpts): Promise<T>;
  post<T = Record<string, unknown>>(path: string, body?: unknown, opts?: RequestOpts): Promise<T>;
  put<T = Record<string, unknown>>(path: string, body?: unknown, opts?: RequestOpts): Promise<T>;
  del<T = Record<string, unknown>>(path: string, opts?: RequestOpts): Promise<T>;
  /** The raw answer (streams). */
  raw(path: string, init: RequestInit, opts?: RequestOpts): Promise<Response>;
}

export function withQuery(path: string, query?: RequestOpts["query"]): string {
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null && v !== "") q.set(k, String(v));
  const s = q.toString();
  return s ? `${path}${path.includes("?") ? "&" : "?"}${s}` : path;
}

async function readJson<T>(r: Response): Promise<T> {
  const text = await r.text();
  if (!text) return {} as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new Error(`invalid JSON answer: ${text.slice(0, 120)}`);
  }
}

/** A client for `base` over `fetchImpl` (the page's apiFetch: non-OK answers throw). */
export function viewClient(base: string, fetchImpl: FetchLike): ViewClient {
  const call = async (method: string, path: string, body: unknown, opts?: RequestOpts): Promise<Response> => {
    const init: RequestInit = { method };
    if (body !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    if (opts?.timeoutMs) init.signal = AbortSignal.timeout(opts.timeoutMs);
    return fetchImpl(`${base}${withQuery(path, opts?.query)}`, init);
  };
  return {
    get: async (path, opts) => readJson(await call("GET", path, undefined, opts)),
    post: async (path, body, opts) => readJson(await call("POST", path, body ?? {}, opts)),
    put: async (path, body, opts) => readJson(await call("PUT", path, body ?? {}, opts)),
    del: async (path, opts) => readJson(await call("DELETE", path, undefined, opts)),
    raw: (path, init, opts) =>
      fetchImpl(`${base}${withQuery(path, opts?.query)}`, opts?.timeoutMs ? { ...init, signal: AbortSignal.timeout(opts.timeoutMs) } : init),
  };
}

/** A message of a thrown value. */
export function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message || e.name;
  return String(e);
}

/**
 * The client for changes to what was read under `stamp` (a list, a file): a post, put, delete or
 * any other non-GET request under another connection throws `OtherConnectionError` before
 * anything is sent. Reads pass unchanged; a null stamp (nothing read yet) passes.
 */
export function savingUnder(c: ViewClient, stamp: ConnectionStamp | null): ViewClient {
  const check = () => assertSameConnection(stamp);
  return {
    get: (path, opts) => c.get(path, opts),
    post: async (path, body, opts) => (check(), c.post(path, body, opts)),
    put: async (path, body, opts) => (check(), c.put(path, body, opts)),
    del: async (path, opts) => (check(), c.del(path, opts)),
    raw: async (path, init, opts) => {
      if ((init.method ?? "GET").toUpperCase() !== "GET") check();
      return c.raw(path, init, opts);
    },
  };
}

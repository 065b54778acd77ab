// The request wrapper every backend request goes through: the door that sends nothing while no
// service is in use, time-out, authentication outside desktop local mode, and the error text of a
// non-OK answer.
import { t, type TextKey } from "../../i18n";
import { IS_DESKTOP, IS_MOBILE_SHELL } from "../../platform/flags";
import { normalizeServerUrl } from "../../platform/servers";
import { authFetch } from "./auth";
import { pageOrigin } from "./base";
import { API_BASE_KEY, isBackendUrl, isDesktopRemoteMode, storage, tokenFor } from "./tokens";
import { HttpError } from "./errors";
import { NoServiceError, SessionEndedError, StaleAnswerError, currentRecord, currentStamp, isCurrent, type ConnectionStamp } from "./connection";

/** The remote service the desktop connected to last (`brivok_apiBaseUrl`), empty when none. */
export function rememberedRemoteBase(): string {
  try {
    return storage()?.getItem(API_BASE_KEY) || "";
  } catch {
    return "";
  }
}

/** Whether requests go to the local backend without authentication. */
export function desktopLocal(): boolean {
  return IS_DESKTOP && !isDesktopRemoteMode();
}

function refreshBaseFor(url: string): string {
  try {
    const u = new URL(url);
    return u.origin !== pageOrigin() ? u.origin : "";
  } catch {
    return "";
  }
}

export type RequestOptions = RequestInit & { timeoutMs?: number };

/** The signal of a request: the caller's, else a time-out of `timeoutMs` (10 s by default). */
function withTimeout(init: RequestOptions): RequestInit {
  const { timeoutMs, ...rest } = init;
  if (rest.signal) return rest;
  return { ...rest, signal: AbortSignal.timeout(timeoutMs ?? 10000) };
}

/**
 * The answer under the connection `stamp`: its body reads (text, JSON, bytes, the stream) reject
 * with `StaleAnswerError` once the connection changed, also when the change comes while they run.
 */
function boundTo(resp: Response, stamp: ConnectionStamp): Response {
  const guard = <A extends unknown[], T>(read: (...a: A) => Promise<T>) =>
    async (...a: A): Promise<T> => {
      if (!isCurrent(stamp)) throw new StaleAnswerError();
      let v: T;
      try {
        v = await read(...a);
      } catch (e) {
        if (!isCurrent(stamp)) throw new StaleAnswerError();
        throw e;
      }
      if (!isCurrent(stamp)) throw new StaleAnswerError();
      return v;
    };
  for (const m of ["text", "json", "arrayBuffer", "blob", "formData", "bytes"] as const) {
    const read = (resp as unknown as Record<string, unknown>)[m];
    if (typeof read === "function") Object.defineProperty(resp, m, { value: guard(read.bind(resp)), configurable: true });
  }
  const body = resp.body;
  if (body) {
    let bound: ReadableStream<Uint8Array> | null = null;
    Object.defineProperty(resp, "body", {
      configurable: true,
      get: () => {
        if (bound) return bound;
        // The answer's own stream is taken only at the first read: looking at `body` locks nothing.
        let reader: ReadableStreamDefaultReader<Uint8Array> | null = null;
        bound = new ReadableStream<Uint8Array>({
          async pull(ctl) {
            reader ??= body.getReader();
            let r: ReadableStreamReadResult<Uint8Array>;
            try {
              r = await reader.read();
            } catch (e) {
              ctl.error(isCurrent(stamp) ? e : new StaleAnswerError());
              return;
            }
            if (!isCurrent(stamp)) {
              void reader.cancel().catch(() => {});
              ctl.error(new StaleAnswerError());
              return;
            }
            if (r.done) ctl.close();
            else ctl.enqueue(r.value);
          },
          cancel: (reason) => (reader ?? body).cancel(reason),
        }, { highWaterMark: 0 });
        return bound;
      },
    });
  }
  return resp;
}

/**
 * What passes the door while no service is in use: the liveness probe and the shutdown, by which
 * the page finds, joins, starts or stops a service. They neither read nor change anything of it.
 */
const WHILE_NONE = new Set(["GET /api/health", "POST /api/shutdown"]);

/** "METHOD /path" of a request, null when its URL does not parse. */
function routeOf(url: string, init: RequestInit): string | null {
  try {
    return `${(init.method ?? "GET").toUpperCase()} ${new URL(url, pageOrigin() || "http://page.invalid").pathname}`;
  } catch {
    return null;
  }
}

/** Whether the door refuses `url` now: while no service is in use, all but `WHILE_NONE`. */
export function refusedWithoutService(url: string, init: RequestInit = {}): boolean {
  if (currentRecord().kind !== "none") return false;
  const route = routeOf(url, init);
  return route === null || !WHILE_NONE.has(route);
}

/**
 * Whether the door refuses `url` because the session of the connection in use ended: its server is
 * asked nothing without a token but the liveness probe, until a login resumes the session or
 * another choice moves the page (a new connection).
 */
export function refusedWithoutSession(url: string, init: RequestInit = {}): boolean {
  if (!currentRecord().sessionEnded || !isBackendUrl(url)) return false;
  return routeOf(url, init) !== "GET /api/health";
}

/** Whether a request changes something on the server (any method but GET and HEAD). */
function isChange(init: RequestInit): boolean {
  const method = (init.method ?? "GET").toUpperCase();
  return method !== "GET" && method !== "HEAD";
}

/**
 * The liveness probe while no session stands (no service in use, or its session ended): it needs
 * no login and asks for none, so it goes without the token's refresh (whose refusal would end the
 * session once more at every probe).
 */
function probeWithoutSession(url: string, init: RequestInit): boolean {
  const r = currentRecord();
  return (r.kind === "none" || r.sessionEnded) && routeOf(url, init) === "GET /api/health";
}

/**
 * The base of what the page addresses on a backend without a request of its own (a frame, an
 * image or sound, a link or window it opens, a download, a socket): `base` (by default that of
 * the record, the page's own origin for the web page's "") while a service is in use, null while
 * none is, so that like the request door nothing asks a backend then.
 */
export function linkBase(base?: string): string | null {
  const r = currentRecord();
  if (r.kind === "none") return null;
  return (base ?? (r.base || pageOrigin())).trim().replace(/\/+$/, "");
}

/** `path` on the backend in use (or on `base`, see `linkBase`); null while no service is in use. */
export function backendLink(path: string, base?: string): string | null {
  const b = linkBase(base);
  if (b === null) return null;
  return `${b}${path.startsWith("/") ? "" : "/"}${path}`;
}

/**
 * One request to the backend, answered whatever its status (probes and waits read the status
 * themselves). While no service is in use it is refused with `NoServiceError` before anything is
 * sent, whatever the caller checked. To a server whose session ended only the liveness probe goes:
 * a read is dropped (`StaleAnswerError`), a change refused as not done (`SessionEndedError`), and so
 * is a change whose 401 answer ended the session (or came once it had ended). It is bound to the
 * connection in use when it starts: an answer (or a body read) that arrives after a connect,
 * disconnect, server or workspace switch rejects with `StaleAnswerError`, which views take as
 * silence.
 */
export async function backendRequest(url: string, init: RequestOptions = {}): Promise<Response> {
  if (refusedWithoutService(url, init)) throw new NoServiceError();
  // What a view reads of a server whose session ended is dropped as a late answer is (the views
  // read again after the login); what the user asked it to change was not done, and says so.
  if (refusedWithoutSession(url, init)) throw isChange(init) ? new SessionEndedError() : new StaleAnswerError();
  const stamp = currentStamp();
  const req = withTimeout(init);
  let resp: Response;
  try {
    const plain = desktopLocal() || probeWithoutSession(url, init);
    resp = await (plain ? fetch(url, req) : authFetch(url, req, refreshBaseFor(url)));
  } catch (e) {
    if (!isCurrent(stamp)) throw new StaleAnswerError();
    throw e;
  }
  if (!isCurrent(stamp)) throw new StaleAnswerError();
  if (resp.status === 401 && isChange(init) && currentRecord().sessionEnded && isBackendUrl(url)) throw new SessionEndedError();
  return boundTo(resp, stamp);
}

/** The error of a non-OK answer: "HTTP {status}: {first 200 characters of the body, else the status text}". */
export async function httpError(resp: Response): Promise<HttpError> {
  let detail = "";
  try {
    detail = (await resp.text()).slice(0, 200);
  } catch {
    detail = "";
  }
  return new HttpError(resp.status, detail || resp.statusText, detail);
}

/**
 * The JSON object of an answer ({} for an empty or non-object body). A non-OK
 * answer throws the body's `detail`, `error` or `message` text, else "HTTP {status}".
 */
export async function answerObject(r: Response): Promise<Record<string, unknown>> {
  const text = await r.text();
  let j: unknown = null;
  try {
    j = text ? JSON.parse(text) : {};
  } catch {
    j = null;
  }
  const o = j && typeof j === "object" ? (j as Record<string, unknown>) : {};
  if (!r.ok) {
    const detail = o.detail ?? o.error ?? o.message;
    throw new Error(typeof detail === "string" && detail ? detail : `HTTP ${r.status}`);
  }
  return o;
}

/** fetch with a 10 s default time-out; a non-OK answer throws "HTTP {status}: {detail}". */
export async function apiFetch(url: string, init: RequestOptions = {}): Promise<Response> {
  const resp = await backendRequest(url, init);
  if (!resp.ok) throw await httpError(resp);
  return resp;
}

/** Adds the token to a resource link of the backend outside the desktop (links elsewhere stay unchanged). */
export function withTokenQuery(url: string): string {
  if (IS_DESKTOP || !isBackendUrl(url)) return url;
  const token = tokenFor(url);
  if (!token) return url;
  return `${url}${url.includes("?") ? "&" : "?"}token=${encodeURIComponent(token)}`;
}

/** A remote service's address as typed in the connect dialog: trimmed, "http://" in front unless it starts with "http", no trailing "/". */
export function remoteAddress(typed: string): string {
  const a = typed.trim();
  return (a.startsWith("http") ? a : `http://${a}`).replace(/\/+$/, "");
}

export async function testConnection(url: string): Promise<{ ok: boolean; error?: string; name?: string; version?: string }> {
  try {
    const r = await fetch(`${normalizeServerUrl(url)}/api/health`, { signal: AbortSignal.timeout(5000) });
    if (!r.ok) return { ok: false, error: `HTTP ${r.status}` };
    const j = (await r.json()) as { app_name?: string; version?: string };
    return { ok: true, name: j.app_name, version: j.version };
  } catch (e) {
    const m = `${(e as Error)?.name ?? ""} ${(e as Error)?.message ?? String(e)}`.toLowerCase();
    if (m.includes("abort") || m.includes("timeout")) return { ok: false, error: t("control.connectTimeout") };
    return { ok: false, error: t("control.connectUnreachable") };
  }
}

/** Maps a failed login's error to the text shown on the login screen. */
export function loginErrorKey(error: string | undefined): { key: TextKey | ""; raw?: string } {
  const e = (error ?? "").toLowerCase();
  if (e.includes("too many")) return { key: "login.tooMany" };
  if (e.includes("invalid password")) return { key: "login.wrongPassword" };
  if (e.includes("abort") || e.includes("timeout")) return { key: "login.timeout" };
  if (["failed to fetch", "networkerror", "fetch failed", "network", "load failed"].some((w) => e.includes(w)))
    return { key: IS_MOBILE_SHELL ? "login.networkMobile" : "login.network" };
  return error ? { key: "", raw: error } : { key: "login.failed" };
}


/** A JSON request to an absolute backend URL (through `request`, else `apiFetch`); an empty body reads as {}. */
export async function backendJson<T = Record<string, unknown>>(
  url: string,
  init: RequestOptions = {},
  request: (url: string, init: RequestOptions) => Promise<Response> = apiFetch,
): Promise<T> {
  const text = await (await request(url, init)).text();
  return (text.trim() ? JSON.parse(text) : {}) as T;
}

/** Init of a request with a JSON body. */
export function jsonBody(method: string, body?: unknown): RequestOptions {
  if (body === undefined) return { method };
  return { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
}

// The request wrapper every backend request goes through: time-out, authentication
// outside desktop local mode, and the error text of a non-OK answer.
import { t, type TextKey } from "../../i18n";
import { IS_DESKTOP, IS_MOBILE_SHELL } from "../../platform/flags";
import { getActiveServer, normalizeServerUrl } from "../../platform/servers";
import { authFetch, getAccessToken, isBackendUrl, isDesktopRemoteMode, pageOrigin, storage, API_BASE_KEY } from "./auth";
import { LOCAL_BASE, type DataMode } from "./base";
import { HttpError } from "./errors";

export function initialDataMode(): DataMode {
  return IS_DESKTOP ? "local" : "remote";
}

/**
 * The base URL the page starts with. The desktop starts in local mode, so on the local backend:
 * the remote address it remembers only fills the connect dialog (`rememberedRemoteBase`).
 */
export function initialApiBaseUrl(): string {
  if (IS_MOBILE_SHELL) return getActiveServer()?.url ?? "";
  if (!IS_DESKTOP) return "";
  return LOCAL_BASE;
}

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

/** One request to the backend, answered whatever its status (probes and waits read the status themselves). */
export function backendRequest(url: string, init: RequestOptions = {}): Promise<Response> {
  const req = withTimeout(init);
  return desktopLocal() ? fetch(url, req) : authFetch(url, req, refreshBaseFor(url));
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
  const token = getAccessToken();
  if (!token) return url;
  return `${url}${url.includes("?") ? "&" : "?"}token=${encodeURIComponent(token)}`;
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


/** A JSON request to an absolute backend URL (through `apiFetch`); an empty body reads as {}. */
export async function backendJson<T = Record<string, unknown>>(url: string, init: RequestOptions = {}): Promise<T> {
  const text = await (await apiFetch(url, init)).text();
  return (text.trim() ? JSON.parse(text) : {}) as T;
}

/** Init of a request with a JSON body. */
export function jsonBody(method: string, body?: unknown): RequestOptions {
  if (body === undefined) return { method };
  return { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
}

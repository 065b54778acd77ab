// Authentication against the backend: the stored access token, refresh, login, logout,
// the auth check and the fetch interceptor. The token goes only to the backend's own origin.
import { IS_DESKTOP, IS_LOCAL_WEB, IS_MOBILE_SHELL, IS_WEB } from "../../platform/flags";
import { getActiveServer } from "../../platform/servers";
import { originOf, pageOrigin } from "./base";
import { currentRecord, currentStamp, endSession, isCurrent, isStale, type ConnectionStamp, type Standing } from "./connection";

export { pageOrigin };

export const AUTH_EXPIRED_EVENT = "brivok-auth-expired";
/**
 * The token stored last and the origin of the server that issued it (a token kept before origins
 * were recorded has none). Every window of the page shares the storage, each on a server of its own.
 */
const TOKEN_KEY = "brivok_access_token";
const TOKEN_ORIGIN_KEY = "brivok_access_token_origin";
/** Every server's token, by the origin that issued it: a login to one server leaves another's in place. */
const TOKENS_KEY = "brivok_access_tokens";
export const API_BASE_KEY = "brivok_apiBaseUrl";
export const PW_BANNER_KEY = "brivok_pw_banner_dismissed";

export function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// ---- module state -------------------------------------------------------

/** The local web page needs no password until a log-out. */
let pagePasswordless = IS_LOCAL_WEB;
/** The origin whose auth check answered "local": no password there while the page is connected to it. */
let passwordlessOrigin: string | null = null;
let passwordUserSet = true;

/** Whether the desktop talks to a remote service: read from the connection record, never set on its own. */
export function isDesktopRemoteMode(): boolean {
  return IS_DESKTOP && currentRecord().kind === "remote";
}
export function isPasswordUserSet(): boolean {
  return passwordUserSet;
}
export function isPasswordless(): boolean {
  if (pagePasswordless) return true;
  const issuer = currentRecord().tokenIssuer;
  return passwordlessOrigin !== null && issuer !== "" && passwordlessOrigin === issuer;
}

/** Whether `url` addresses the backend's own origin: the connected server, or the web page's own origin. */
export function isBackendUrl(url: string): boolean {
  const page = pageOrigin();
  const target = originOf(url, page || undefined);
  if (!target) return false;
  const own: Array<string | null> = [originOfBase(currentRecord().base)];
  if (IS_MOBILE_SHELL) own.push(originOf(getActiveServer()?.url ?? ""));
  if (IS_WEB && page) own.push(page);
  return own.includes(target);
}

export function authNeeded(): boolean {
  if (IS_LOCAL_WEB) return false;
  if (IS_DESKTOP) return isDesktopRemoteMode();
  return true;
}

/**
 * No cookies and no refresh endpoint: the mobile shell, and the desktop, which authenticates only
 * against remote services (also while it checks one it is about to connect to).
 */
export function bearerOnly(): boolean {
  return IS_MOBILE_SHELL || IS_DESKTOP;
}

/** The origin a base stands for: its own, or the page's for an empty or relative one. */
function originOfBase(base: string): string {
  return originOf(base || "/", pageOrigin() || undefined) ?? "";
}

/**
 * Who issued the token stored last: the recorded origin. A token kept before origins were recorded
 * counts as the connected server's (the active saved server's in the mobile shell).
 */
function lastIssuer(s: Storage): string {
  const o = s.getItem(TOKEN_ORIGIN_KEY);
  if (o) return o;
  return originOfBase(IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : currentRecord().base);
}

/** The tokens by issuer ({} when absent or unreadable). */
function tokensByIssuer(s: Storage): Record<string, string> {
  try {
    const v = JSON.parse(s.getItem(TOKENS_KEY) ?? "{}") as unknown;
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v).filter((e): e is [string, string] => typeof e[1] === "string" && e[1] !== ""));
  } catch {
    return {};
  }
}

function writeTokens(s: Storage, tokens: Record<string, string>): void {
  if (Object.keys(tokens).length) s.setItem(TOKENS_KEY, JSON.stringify(tokens));
  else s.removeItem(TOKENS_KEY);
}

/** The stored token that `issuer` issued: the one stored last when it is that server's, else its own entry. */
function tokenOf(s: Storage, issuer: string): string | null {
  const last = s.getItem(TOKEN_KEY);
  if (last && lastIssuer(s) === issuer) return last;
  return tokensByIssuer(s)[issuer] ?? null;
}

/**
 * The stored token for a request to `url`: only while authentication is needed, only to the
 * connection's token issuer, and only when that server issued the stored token; else none.
 */
export function tokenFor(url: string): string | null {
  if (!authNeeded()) return null;
  const issuer = currentRecord().tokenIssuer;
  if (!issuer || originOf(url, pageOrigin() || undefined) !== issuer) return null;
  return storedTokenFor(url);
}

/**
 * The stored token for `base` whatever this page's own mode, and only when that server issued it
 * (a pop-up works on the remote its opener is connected to; a connect checks a server first).
 */
export function storedTokenFor(base: string): string | null {
  const target = originOfBase(base);
  if (!target) return null;
  try {
    const s = storage();
    return s ? tokenOf(s, target) : null;
  } catch {
    return null;
  }
}

/** The stored token for the server the page is connected to (none when another server issued it). */
export function getAccessToken(): string | null {
  return tokenFor(currentRecord().base || pageOrigin() || "/");
}

/**
 * Stores a token with the server that issued it (`base`: the server's base URL, empty for the page's
 * own origin). The tokens of other servers stay: the token stored last before it keeps its issuer's entry.
 */
export function setAccessToken(token: string, base = currentRecord().base): void {
  try {
    const s = storage();
    if (!s) return;
    const issuer = originOfBase(base);
    const tokens = tokensByIssuer(s);
    const last = s.getItem(TOKEN_KEY);
    const before = last ? lastIssuer(s) : "";
    if (last && before && before !== issuer) tokens[before] = last;
    if (issuer) {
      tokens[issuer] = token;
      s.setItem(TOKEN_ORIGIN_KEY, issuer);
    } else s.removeItem(TOKEN_ORIGIN_KEY);
    s.setItem(TOKEN_KEY, token);
    writeTokens(s, tokens);
  } catch {
    /* storage unavailable */
  }
}

/** Removes the token of the server at `base` (the others stay), or with no `base` every stored token. */
export function clearAccessToken(base?: string): void {
  try {
    const s = storage();
    if (!s) return;
    if (base === undefined) {
      for (const k of [TOKEN_KEY, TOKEN_ORIGIN_KEY, TOKENS_KEY]) s.removeItem(k);
      return;
    }
    const issuer = originOfBase(base);
    if (s.getItem(TOKEN_KEY) && lastIssuer(s) === issuer) {
      s.removeItem(TOKEN_KEY);
      s.removeItem(TOKEN_ORIGIN_KEY);
    }
    const tokens = tokensByIssuer(s);
    delete tokens[issuer];
    writeTokens(s, tokens);
  } catch {
    /* storage unavailable */
  }
}

function b64urlDecode(s: string): string {
  let b = s.replace(/-/g, "+").replace(/_/g, "/");
  while (b.length % 4) b += "=";
  const bin = atob(b);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

export function isTokenExpiringSoon(token: string, thresholdSecs = 3600, nowMs = Date.now()): boolean {
  try {
    const parts = token.split(".");
    if (parts.length !== 3) return true;
    const payload = JSON.parse(b64urlDecode(parts[1])) as { exp?: unknown };
    if (typeof payload.exp !== "number") return true;
    return payload.exp - nowMs / 1000 < thresholdSecs;
  } catch {
    return true;
  }
}

/**
 * The server refused the session of the connection `stamp`, which carried the token `refused`
 * (none: null). It ends only while that is still the connection in use and `refused` is still the
 * token it carries (`held`, read now): then that token is cleared (the token of the server at
 * `base`; other servers' stay), the connection's session ends (`endSession`) and
 * "brivok-auth-expired" is raised. A late answer of a connection the user left, or to a token
 * already replaced, clears nothing and raises nothing.
 */
function expire(stamp: ConnectionStamp, refused: string | null, held: string | null, base: string): void {
  if (!isCurrent(stamp) || held !== refused) return;
  if (refused !== null) clearAccessToken(base);
  endSession(stamp);
  try {
    window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT));
  } catch {
    /* no window */
  }
}

let refreshing: Promise<string | null> | null = null;

/**
 * A new token from `{base}/api/auth/refresh` (the web page's refresh cookie). A refusal ends the
 * session of the connection it was asked under (see `expire`); a new token is stored only while
 * that connection is in use and the token it renews is still the stored one.
 */
export function refreshAccessToken(base = ""): Promise<string | null> {
  if (isPasswordless() || bearerOnly()) return Promise.resolve(null);
  if (refreshing) return refreshing;
  const stamp = currentStamp();
  const renewing = storedTokenFor(base);
  refreshing = (async () => {
    try {
      const r = await fetch(`${base}/api/auth/refresh`, {
        method: "POST",
        credentials: "include",
        signal: AbortSignal.timeout(10000),
      });
      if (!r.ok) {
        expire(stamp, renewing, storedTokenFor(base), base);
        return null;
      }
      const j = (await r.json().catch(() => ({}))) as { access_token?: string };
      if (!j.access_token) {
        expire(stamp, renewing, storedTokenFor(base), base);
        return null;
      }
      if (!isCurrent(stamp) || storedTokenFor(base) !== renewing) return null;
      setAccessToken(j.access_token, base);
      return j.access_token;
    } catch {
      return null;
    }
  })().finally(() => {
    refreshing = null;
  });
  return refreshing;
}

function withAuthHeader(init: RequestInit, token: string | null): RequestInit {
  const headers = new Headers(init.headers);
  if (token) headers.set("Authorization", `Bearer ${token}`);
  return { ...init, headers, ...(bearerOnly() ? {} : { credentials: "include" as RequestCredentials }) };
}

/**
 * A request to the backend with the connection's token. A 401 answer belongs to the connection the
 * request was made under and to the token it carried: while that connection is in use and its
 * token is still that one, the web page refreshes and repeats the request once (a refused refresh
 * ends the session), the mobile shell and the desktop end the session at once, also for a request
 * that carried no token (the server wants a login the page does not have), once the server's
 * login check confirms it no longer lets the page in: a server that still does refused only that
 * path, and the 401 is the request's own answer. A 401 to a token that another one replaced
 * meanwhile repeats the request once with the stored one; a 401 of a connection the user left
 * changes nothing.
 */
export async function authFetch(url: string, init: RequestInit = {}, base = ""): Promise<Response> {
  if (!authNeeded() || isPasswordless() || !isBackendUrl(url)) return fetch(url, init);
  const stamp = currentStamp();
  let token = tokenFor(url);
  if (!bearerOnly() && (!token || isTokenExpiringSoon(token, 3600))) token = (await refreshAccessToken(base)) ?? token;
  let first: RequestInit = init;
  let second: RequestInit = init;
  if (typeof ReadableStream !== "undefined" && init.body instanceof ReadableStream) {
    const [a, b] = init.body.tee();
    first = { ...init, body: a };
    second = { ...init, body: b };
  }
  const resp = await fetch(url, withAuthHeader(first, token));
  if (resp.status !== 401 || !isCurrent(stamp)) return resp;
  const held = tokenFor(url);
  if (held !== token) return held ? fetch(url, withAuthHeader(second, held)) : resp;
  if (!bearerOnly() && token) {
    const fresh = await refreshAccessToken(base);
    return fresh ? fetch(url, withAuthHeader(second, fresh)) : resp;
  }
  // A server may refuse one path whatever the token: the session ends only when its login check no
  // longer lets the page in; else the 401 is this request's own error.
  if (await stillLetsIn(url, token)) return resp;
  expire(stamp, token, tokenFor(url), url);
  return resp;
}

/** The login checks under way after a 401, by server and token: refusals that come together ask once. */
const lookups = new Map<string, Promise<boolean>>();

/**
 * Whether the server of `url` still lets the page in with `token` (none: null): its login check
 * answers `authenticated` true. Any other answer, or none, counts as a refusal.
 */
function stillLetsIn(url: string, token: string | null): Promise<boolean> {
  const origin = originOf(url, pageOrigin() || undefined);
  if (!origin) return Promise.resolve(false);
  const key = `${origin} ${token ?? ""}`;
  const under = lookups.get(key);
  if (under) return under;
  const p = (async () => {
    try {
      const r = await fetch(`${origin}/api/auth/check`, withAuthHeader({ signal: AbortSignal.timeout(5000) }, token));
      if (!r.ok) return false;
      const j = (await r.json().catch(() => ({}))) as { authenticated?: unknown };
      return j.authenticated === true;
    } catch {
      return false;
    }
  })().finally(() => lookups.delete(key));
  lookups.set(key, p);
  return p;
}

function timeoutFor(mobile: number, other: number): number {
  return IS_MOBILE_SHELL ? mobile : other;
}

export interface LoginResult {
  success: boolean;
  error?: string;
  /** A login for an attempt (or another `Standing`): its token, stored only with its move (`changeConnection`). */
  token?: string;
  /** The attempt ended before the answer came: nothing was learnt or stored. */
  ended?: true;
}

/**
 * Logs in at `base`. The token is stored at once, or, for an `attempt`, handed back to be stored
 * with the attempt's move; an answer that comes after the attempt ended is dropped.
 */
export async function login(password: string, base = "", attempt?: Standing): Promise<LoginResult> {
  const answer = <T>(p: Promise<T>) => (attempt ? attempt.answer(p) : p);
  try {
    const init: RequestInit = bearerOnly()
      ? {
          method: "POST",
          headers: { "Content-Type": "application/x-www-form-urlencoded" },
          body: new URLSearchParams({ password }).toString(),
        }
      : {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ password }),
          credentials: "include",
        };
    const r = await answer(fetch(`${base}/api/auth/login`, { ...init, signal: AbortSignal.timeout(timeoutFor(5000, 10000)) }));
    let body: { detail?: unknown; access_token?: string } | null = null;
    try {
      body = await answer(r.json());
    } catch (e) {
      if (isStale(e)) throw e;
      body = null;
    }
    if (!r.ok) {
      if (body === null) return { success: false, error: "Login failed" };
      return { success: false, error: typeof body.detail === "string" ? body.detail : `HTTP ${r.status}` };
    }
    if (attempt) return body?.access_token ? { success: true, token: body.access_token } : { success: true };
    if (body?.access_token) setAccessToken(body.access_token, base);
    return { success: true };
  } catch (e) {
    if (isStale(e)) return { success: false, ended: true };
    return { success: false, error: e instanceof Error ? e.message : String(e) };
  }
}

export async function logout(base = ""): Promise<void> {
  try {
    const token = tokenFor(`${base}/api/auth/logout`);
    await fetch(`${base}/api/auth/logout`, withAuthHeader({ method: "POST", signal: AbortSignal.timeout(5000) }, token));
  } catch {
    /* ignored */
  }
  clearAccessToken();
  pagePasswordless = false;
  passwordlessOrigin = null;
}

type CheckAnswer = { authenticated?: boolean; method?: string; password_user_set?: boolean };

/** What a login check that let the page in says of the server at `origin`: password-less access, a password the user set. */
function learn(origin: string, j: CheckAnswer): void {
  if (j.method === "local") passwordlessOrigin = origin;
  if (j.password_user_set === false) passwordUserSet = false;
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * Whether the page may use the server at `base`. For a connect `attempt`, every answer counts only
 * while the attempt stands: once it ended the check rejects with `StaleAnswerError` and has
 * learnt nothing.
 */
export async function checkAuth(base = "", attempt?: Standing): Promise<boolean> {
  const answer = <T>(p: Promise<T>) => (attempt ? attempt.answer(p) : p);
  const tries = IS_MOBILE_SHELL ? 1 : 3;
  const timeout = timeoutFor(3000, 5000);
  const origin = originOfBase(base);
  // What this server says of password-less access is learnt again.
  if (passwordlessOrigin === origin) passwordlessOrigin = null;
  for (let n = 1; n <= tries; n++) {
    try {
      // Only a token this server issued goes with the check (also before the page connects to it).
      const token = IS_LOCAL_WEB ? null : storedTokenFor(base);
      const r = await answer(fetch(`${base}/api/auth/check`, withAuthHeader({ signal: AbortSignal.timeout(timeout) }, token)));
      if (r.ok) {
        const j = (await answer(r.json().catch(() => ({})))) as CheckAnswer;
        if (j.authenticated === true) {
          learn(origin, j);
          return true;
        }
        return (await answer(refreshAccessToken(base))) !== null;
      }
      if (n < tries) {
        await answer(sleep(n * 1000));
        continue;
      }
      return (await answer(refreshAccessToken(base))) !== null;
    } catch (e) {
      if (isStale(e)) throw e;
      if (n < tries) await answer(sleep(n * 1000));
      else return false;
    }
  }
  return false;
}

/**
 * After a refused login: whether the server at `base` lets the page in all the same (its password
 * was switched off meanwhile), by one look at its login check. For an `attempt` (or an ended
 * session's screen) the answer counts only while it stands, else `StaleAnswerError`.
 */
export async function letsInAfterRefusal(base = "", attempt?: Standing): Promise<boolean> {
  const answer = <T>(p: Promise<T>) => (attempt ? attempt.answer(p) : p);
  const origin = originOfBase(base);
  if (passwordlessOrigin === origin) passwordlessOrigin = null;
  try {
    const token = IS_LOCAL_WEB ? null : storedTokenFor(base);
    const r = await answer(fetch(`${base}/api/auth/check`, withAuthHeader({ signal: AbortSignal.timeout(timeoutFor(3000, 5000)) }, token)));
    if (!r.ok) return false;
    const j = (await answer(r.json().catch(() => ({})))) as CheckAnswer;
    if (j.authenticated !== true) return false;
    learn(origin, j);
    return true;
  } catch (e) {
    if (isStale(e)) throw e;
    return false;
  }
}

let interceptorInstalled = false;

export function installFetchInterceptor(): void {
  if (interceptorInstalled || !authNeeded()) return;
  interceptorInstalled = true;
  const prev = globalThis.fetch.bind(globalThis);
  globalThis.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
    if (isPasswordless()) return prev(input, init);
    const url = typeof input === "string" ? input : input instanceof URL ? input.toString() : input.url;
    const token = tokenFor(url);
    if (token && isBackendUrl(url)) {
      const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
      if (!headers.has("Authorization")) {
        headers.set("Authorization", `Bearer ${token}`);
        return prev(input, { ...init, headers });
      }
    }
    return prev(input, init);
  }) as typeof fetch;
}


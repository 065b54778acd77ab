// Authentication against the backend: refresh, the request with the connection's token and what
// a refusal means, login, logout, the start's login check and the fetch interceptor. The token
// store is tokens.ts; what a server says of the page's access is loginCheck.ts.
import { IS_LOCAL_WEB, IS_MOBILE_SHELL } from "../../platform/flags";
import { originOf, pageOrigin } from "./base";
import { currentStamp, endSession, isCurrent, isStale, type ConnectionStamp, type Standing } from "./connection";
import {
  checkAfterRefusal,
  forgetPasswordless,
  isPasswordless,
  learn,
  sleep,
  timeoutFor,
  type CheckAnswer,
} from "./loginCheck";
import {
  authNeeded,
  bearerOnly,
  clearAccessToken,
  isBackendUrl,
  isTokenExpiringSoon,
  originOfBase,
  setAccessToken,
  storedTokenFor,
  tokenFor,
  withAuthHeader,
} from "./tokens";

export const AUTH_EXPIRED_EVENT = "brivok-auth-expired";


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

/**
 * A request to the backend with the connection's token. A 401 answer belongs to the connection the
 * request was made under and to the token it carried: while that connection is in use and its
 * token is still that one, the web page refreshes and repeats the request once (a refused refresh
 * ends the session), the mobile shell and the desktop end the session at once, also for a request
 * that carried no token (the server wants a login the page does not have), once the server's
 * login check confirms it no longer lets the page in: a server that still does refused only that
 * path, and the 401 is the request's own answer. A 401 to a token that another one replaced
 * meanwhile repeats the request once with the stored one; a 401 of a connection the user left
 * changes nothing. A server the page took for password-less is sent no token; its 401 asks its
 * login check whether it still wants none: if not, the page forgets that and goes on as with any
 * refused request (the stored token, else the end of the session and its login screen).
 */
export async function authFetch(url: string, init: RequestInit = {}, base = ""): Promise<Response> {
  if (!authNeeded() || !isBackendUrl(url)) return fetch(url, init);
  const stamp = currentStamp();
  const free = isPasswordless();
  let token = free ? null : tokenFor(url);
  if (!free && !bearerOnly() && (!token || isTokenExpiringSoon(token, 3600))) token = (await refreshAccessToken(base)) ?? token;
  let first: RequestInit = init;
  let second: RequestInit = init;
  if (typeof ReadableStream !== "undefined" && init.body instanceof ReadableStream) {
    const [a, b] = init.body.tee();
    first = { ...init, body: a };
    second = { ...init, body: b };
  }
  const resp = await fetch(url, free ? first : withAuthHeader(first, token));
  if (resp.status !== 401 || !isCurrent(stamp)) return resp;
  // What the server says now, asked once: whether it still wants no password, whether it lets the page in.
  let said: Promise<CheckAnswer | null> | null = null;
  const check = () => (said ??= checkAfterRefusal(url, token));
  if (free) {
    const now = await check();
    if (now?.authenticated === true && now.method === "local") return resp;
    const origin = originOf(url, pageOrigin() || undefined);
    if (origin) forgetPasswordless(origin);
  }
  const held = tokenFor(url);
  if (held !== token) return held ? fetch(url, withAuthHeader(second, held)) : resp;
  if (!bearerOnly() && token) {
    const fresh = await refreshAccessToken(base);
    return fresh ? fetch(url, withAuthHeader(second, fresh)) : resp;
  }
  // A server may refuse one path whatever the token: the session ends only when its login check no
  // longer lets the page in; else the 401 is this request's own error.
  if ((await check())?.authenticated === true) return resp;
  expire(stamp, token, tokenFor(url), url);
  return resp;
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
  forgetPasswordless();
}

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
  forgetPasswordless(origin);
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


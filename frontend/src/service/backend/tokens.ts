// Where an access token is kept and where it may go: every server's token by the origin that
// issued it, in the storage every window of the page shares; a request carries only the token of
// the server it goes to, and only while that server wants one.
import { IS_DESKTOP, IS_LOCAL_WEB, IS_MOBILE_SHELL, IS_WEB } from "../../platform/flags";
import { getActiveServer } from "../../platform/servers";
import { originOf, pageOrigin } from "./base";
import { currentRecord } from "./connection";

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

/** Whether the desktop talks to a remote service: read from the connection record, never set on its own. */
export function isDesktopRemoteMode(): boolean {
  return IS_DESKTOP && currentRecord().kind === "remote";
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
export function originOfBase(base: string): string {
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
 * (a connect checks a server before the page moves to it).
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

/** `init` with the Bearer header of `token` (none: no header), and cookies outside bearer-only mode. */
export function withAuthHeader(init: RequestInit, token: string | null): RequestInit {
  const headers = new Headers(init.headers);
  if (token) headers.set("Authorization", `Bearer ${token}`);
  return { ...init, headers, ...(bearerOnly() ? {} : { credentials: "include" as RequestCredentials }) };
}

// What a server says of the page's access, by its login check (`/api/auth/check`): whether it lets
// the page in, whether it wants no password ("local") and whether its password is one the user
// set. What a server said is kept only until it says otherwise: a check that asks it again
// forgets what it said before, and so does a 401 from a server taken for password-less.
import { IS_LOCAL_WEB, IS_MOBILE_SHELL } from "../../platform/flags";
import type { Standing } from "./attempt";
import { originOf, pageOrigin } from "./base";
import { currentRecord } from "./connection";
import { isStale } from "./errors";
import { originOfBase, storedTokenFor, withAuthHeader } from "./tokens";

/** The local web page needs no password until a log-out. */
let pagePasswordless = IS_LOCAL_WEB;
/** The origin whose login check answered "local" last: no password there while the page is connected to it. */
let passwordlessOrigin: string | null = null;
let passwordUserSet = true;

export function isPasswordUserSet(): boolean {
  return passwordUserSet;
}

/** Whether the page sends no token: the local web page, or a server whose last login check said "local". */
export function isPasswordless(): boolean {
  if (pagePasswordless) return true;
  const issuer = currentRecord().tokenIssuer;
  return passwordlessOrigin !== null && issuer !== "" && passwordlessOrigin === issuer;
}

/** Forgets that the server at `origin` wants no password (with no `origin`, every server and the page: a log-out). */
export function forgetPasswordless(origin?: string): void {
  if (origin === undefined) pagePasswordless = false;
  if (origin === undefined || passwordlessOrigin === origin) passwordlessOrigin = null;
}

export type CheckAnswer = { authenticated?: unknown; method?: unknown; password_user_set?: unknown };

/** What a login check that let the page in says of the server at `origin`: password-less access, a password the user set. */
export function learn(origin: string, j: CheckAnswer): void {
  if (j.method === "local") passwordlessOrigin = origin;
  if (j.password_user_set === false) passwordUserSet = false;
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function timeoutFor(mobile: number, other: number): number {
  return IS_MOBILE_SHELL ? mobile : other;
}

/**
 * After a refused login: whether the server at `base` lets the page in all the same (its password
 * was switched off meanwhile), by one look at its login check. For an `attempt` (or an ended
 * session's screen) the answer counts only while it stands, else `StaleAnswerError`.
 */
export async function letsInAfterRefusal(base = "", attempt?: Standing): Promise<boolean> {
  const answer = <T>(p: Promise<T>) => (attempt ? attempt.answer(p) : p);
  const origin = originOfBase(base);
  forgetPasswordless(origin);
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

/** The login checks under way after a 401, by server and token: refusals that come together ask once. */
const lookups = new Map<string, Promise<CheckAnswer | null>>();

/**
 * What the server of `url` says now of the page with `token` (none: null), after it refused a
 * request: its login check's answer, null when it gave none (an error status, no answer).
 */
export function checkAfterRefusal(url: string, token: string | null): Promise<CheckAnswer | null> {
  const origin = originOf(url, pageOrigin() || undefined);
  if (!origin) return Promise.resolve(null);
  const key = `${origin} ${token ?? ""}`;
  const under = lookups.get(key);
  if (under) return under;
  const p = (async () => {
    try {
      const r = await fetch(`${origin}/api/auth/check`, withAuthHeader({ signal: AbortSignal.timeout(5000) }, token));
      if (!r.ok) return null;
      const j = (await r.json().catch(() => ({}))) as unknown;
      return j && typeof j === "object" ? (j as CheckAnswer) : {};
    } catch {
      return null;
    }
  })().finally(() => lookups.delete(key));
  lookups.set(key, p);
  return p;
}

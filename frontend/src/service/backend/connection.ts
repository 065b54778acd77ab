// What the page is connected to, in one record: the server (none, the local backend, or a remote
// with its address), the workspace, the origin whose token the page's requests may carry, and a
// generation that changes on every connect, disconnect, server or workspace switch and log-out.
// The request door, the token, the event socket, the views and the top bar all read it; it is
// changed only here, and always whole. An answer or a draft is only good for the connection it
// was asked under.
import { IS_DESKTOP, IS_MOBILE_SHELL } from "../../platform/flags";
import { getActiveServer } from "../../platform/servers";
import { attemptUnderWay, answerWhile, setUnderWay, type Standing } from "./attempt";
import { LOCAL_BASE, originOf, pageOrigin, type DataMode } from "./base";
import { OtherConnectionError, StaleAnswerError } from "./errors";

export { Attempt, attemptUnderWay, beginAttempt, endAttempt, subscribeAttempt, type Standing } from "./attempt";
export {
  NoServiceError,
  OtherConnectionError,
  SessionEndedError,
  StaleAnswerError,
  isNoService,
  isSessionEnded,
  isStale,
} from "./errors";

/** The server of the record while no service is in use. */
export const NO_SERVER = "none";
/** The server of the record while the page uses the desktop's own backend. */
export const LOCAL_SERVER = "local";

export type ConnectionKind = "none" | "local" | "remote";

export interface ConnectionStamp {
  /** `LOCAL_SERVER` for the desktop's own backend, `NO_SERVER` while none is in use, else the remote's normalised address. */
  readonly server: string;
  /** The workspace id the request was made for ("" when none is known). */
  readonly workspace: string;
  /** Changes on every connect, disconnect, server or workspace switch. */
  readonly generation: number;
}

export interface ConnectionRecord extends ConnectionStamp {
  readonly kind: ConnectionKind;
  /**
   * The base the page addresses: the local backend's, the remote's address ("" for the web page's
   * own origin). While none is in use, where the page would turn (the desktop's local base, the
   * mobile shell's saved server); nothing is sent there.
   */
  readonly base: string;
  /** The origin whose stored token the page's requests carry; "" when they carry none. */
  readonly tokenIssuer: string;
  /**
   * The server refused this connection's session (a 401, a refused refresh): its login screen is
   * owed, and the request door sends it nothing but the liveness probe until a login resumes the
   * session or the page moves (see `endSession`, `resumeSession`).
   */
  readonly sessionEnded: boolean;
}

/** What the page moves to. */
export type ConnectionTarget =
  | { kind: "none"; base?: string }
  | { kind: "local" }
  | { kind: "remote"; address: string };

const trimBase = (b: string) => b.trim().replace(/\/+$/, "");

/** Where a page without a service would turn. */
function idleBase(): string {
  if (IS_DESKTOP) return LOCAL_BASE;
  if (IS_MOBILE_SHELL) return getActiveServer()?.url ?? "";
  return "";
}

function recordOf(target: ConnectionTarget, workspace: string, generation: number): ConnectionRecord {
  switch (target.kind) {
    case "none":
      return { kind: "none", server: NO_SERVER, base: trimBase(target.base ?? idleBase()), tokenIssuer: "", sessionEnded: false, workspace, generation };
    case "local":
      return { kind: "local", server: LOCAL_SERVER, base: LOCAL_BASE, tokenIssuer: "", sessionEnded: false, workspace, generation };
    case "remote": {
      const base = trimBase(target.address);
      const page = pageOrigin();
      return {
        kind: "remote",
        server: base || trimBase(page),
        base,
        tokenIssuer: originOf(base || "/", page || undefined) ?? "",
        sessionEnded: false,
        workspace,
        generation,
      };
    }
  }
}

/**
 * Where the page starts: the desktop on its local backend (joined as soon as it answers), the web
 * page on its own origin and the mobile shell on its saved server (both left for none when a login
 * is needed), the mobile shell without a saved server on none.
 */
function initialTarget(): ConnectionTarget {
  if (IS_DESKTOP) return { kind: "local" };
  if (IS_MOBILE_SHELL) {
    const s = getActiveServer();
    return s ? { kind: "remote", address: s.url } : { kind: "none", base: "" };
  }
  return { kind: "remote", address: "" };
}

let current: ConnectionRecord = recordOf(initialTarget(), "", 0);

const listeners = new Set<() => void>();
const generationListeners = new Set<() => void>();
const recordListeners = new Set<() => void>();

/**
 * Calls `fn` whenever the server requests go to may have changed (every new connection). Returns
 * the unsubscribe function.
 */
export function onConnectionChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** Calls `cb` after every connection change (a new generation); returns the unsubscribe. */
export function subscribeConnection(cb: () => void): () => void {
  generationListeners.add(cb);
  return () => generationListeners.delete(cb);
}

/** Calls `cb` after every change of the record (a workspace learnt included); returns the unsubscribe. */
export function subscribeRecord(cb: () => void): () => void {
  recordListeners.add(cb);
  return () => recordListeners.delete(cb);
}

/** A change of the record made for an attempt (or a login that stands), with what goes with it (a login's token). */
export interface AttemptMove {
  attempt: Standing;
  /** Runs just before the record changes, and only when it does. */
  alongside?: () => void;
}

/**
 * The one place the record changes: whole, and the listeners told once it has (those of
 * `onConnectionChange` at a new generation, or always with `announce`). A new connection ends
 * the attempt under way: it completed, or a later choice overtook it.
 */
function commit(next: ConnectionRecord, announce = false): ConnectionRecord {
  const newGeneration = next.generation !== current.generation;
  current = next;
  if (newGeneration) setUnderWay(null);
  if (newGeneration || announce) {
    for (const fn of [...listeners]) {
      try {
        fn();
      } catch {
        /* a listener's own failure */
      }
    }
  }
  if (newGeneration) for (const cb of [...generationListeners]) cb();
  for (const cb of [...recordListeners]) cb();
  return current;
}

/** The record of the connection in use. */
export function currentRecord(): ConnectionRecord {
  return current;
}

/** The connection requests are made under now. */
export function currentStamp(): ConnectionStamp {
  return current;
}

/** The generation in use (for keying what belongs to one connection). */
export function currentGeneration(): number {
  return current.generation;
}

/**
 * The data mode of a record: "remote" on a remote, "local" on the desktop's own backend; while
 * none is in use, "local" on the desktop and "remote" elsewhere (the web page and the mobile shell
 * only ever use a remote server).
 */
export function dataModeOf(r: ConnectionRecord = current, desktop = IS_DESKTOP): DataMode {
  if (r.kind === "none") return desktop ? "local" : "remote";
  return r.kind;
}

/** Whether a service is in use (the request door sends nothing to one while none is). */
export function serviceInUse(r: ConnectionRecord = current): boolean {
  return r.kind !== "none";
}

/**
 * Moves the page to `target`: a new connection (a new generation) even to the server in use, for
 * a connect, a disconnect and a log-out start afresh. The workspace stays. A move made `for` an
 * attempt that no longer stands is refused with `StaleAnswerError`, before anything changes.
 */
export function changeConnection(target: ConnectionTarget, move?: AttemptMove): ConnectionRecord {
  if (move && !move.attempt.stands) throw new StaleAnswerError();
  move?.alongside?.();
  return commit(recordOf(target, current.workspace, current.generation + 1));
}

/** The workspace of the connection: learning the first one is no switch; any other change is. */
export function setWorkspace(workspace: string): ConnectionRecord {
  if (workspace === current.workspace) return current;
  const generation = current.workspace === "" ? current.generation : current.generation + 1;
  return commit({ ...current, workspace, generation });
}

function targetOfServer(server: string): ConnectionTarget {
  if (server === NO_SERVER) return { kind: "none" };
  if (server === LOCAL_SERVER) return { kind: "local" };
  return { kind: "remote", address: server };
}

/**
 * Sets server and workspace at once (`NO_SERVER`, `LOCAL_SERVER` or an address); the generation
 * changes when either changes, or always with `force`. Learning the first workspace is no switch.
 */
export function setConnection(server: string, workspace: string, force = false): ConnectionStamp {
  if (!force && server === current.server && current.workspace === "" && workspace !== "") return setWorkspace(workspace);
  if (force || server !== current.server || workspace !== current.workspace)
    return commit(recordOf(targetOfServer(server), workspace, current.generation + 1));
  return current;
}

/** Whether `stamp` is still the connection in use (same server, workspace and generation). */
export function isCurrent(stamp: ConnectionStamp | null | undefined): boolean {
  // A stamp taken before the first workspace was known stays good once it is learnt (no switch).
  return (
    !!stamp &&
    stamp.generation === current.generation &&
    stamp.server === current.server &&
    (stamp.workspace === current.workspace || stamp.workspace === "")
  );
}

// ---- the end of a session ---------------------------------------------------------------

/**
 * The server of the connection `stamp` refused its session (a 401, a failed refresh). It counts only
 * while that is still the connection in use: the answer of a connection the user left ends
 * nothing. A remote stays the connection in use under its login screen, and the record says so
 * (`sessionEnded`) until a login resumes the session (`resumeSession`) or the page moves. Returns
 * whether it counted.
 */
export function endSession(stamp: ConnectionStamp): boolean {
  if (!isCurrent(stamp)) return false;
  if (current.kind === "remote" && !current.sessionEnded) commit({ ...current, sessionEnded: true });
  return true;
}

/**
 * A login on the screen of the connection `stamp`, whose session ended: it counts, and moves the
 * page, only while that is still the connection in use and no connect the user began stands.
 */
export function sessionLogin(stamp: ConnectionStamp): Standing {
  const stands = () => isCurrent(stamp) && attemptUnderWay() === null;
  return {
    get stands() {
      return stands();
    },
    answer: (p) => answerWhile(stands, p),
  };
}

/**
 * The login on an ended session's screen (`login`, from `sessionLogin`) succeeded: the same
 * connection goes on with a session again. The generation stays, so what the views hold and the
 * drafts they read stay theirs and can be saved; the listeners of `onConnectionChange` are told
 * (the socket opens again with the new token). `alongside` (storing the login's token) runs just
 * before the record changes. Refused with `StaleAnswerError`, before anything changes, once that
 * login no longer stands.
 */
export function resumeSession(login: Standing, alongside?: () => void): ConnectionRecord {
  if (!login.stands) throw new StaleAnswerError();
  alongside?.();
  return commit({ ...current, sessionEnded: false }, true);
}

/** For tests: back to the initial connection. */
export function resetConnectionForTests(): void {
  setUnderWay(null);
  commit(recordOf(initialTarget(), "", 0), true);
}

/** The answer of `p`, rejected as stale when the connection is no longer `stamp` once it arrives. */
export async function within<T>(stamp: ConnectionStamp, p: Promise<T>): Promise<T> {
  let value: T;
  try {
    value = await p;
  } catch (e) {
    if (!isCurrent(stamp)) throw new StaleAnswerError();
    throw e;
  }
  if (!isCurrent(stamp)) throw new StaleAnswerError();
  return value;
}

/** `load` run under the current connection: its answer only while that connection lasts. */
export function underCurrent<T>(load: () => Promise<T>): Promise<T> {
  const stamp = currentStamp();
  return within(stamp, load());
}

/**
 * Before a save of what was read under `stamp` (a draft, a list): throws `OtherConnectionError`
 * when that is not the connection in use. A stamp of null (nothing read yet) passes.
 */
export function assertSameConnection(stamp: ConnectionStamp | null | undefined): void {
  if (stamp && !isCurrent(stamp)) throw new OtherConnectionError();
}

/** A value with the connection it was read under. */
export interface Stamped<T> {
  value: T;
  stamp: ConnectionStamp;
}

/**
 * `request` bound to the connection `stamp` (the one in use when it is made): once the connection
 * changed, a change (any method but GET or HEAD) throws `OtherConnectionError` and a read
 * `StaleAnswerError`, both before anything is sent. What a view builds at mount for its actions
 * goes through it, so nothing it held under one connection is acted on under another.
 */
export function boundToConnection<F extends (url: string, init?: RequestInit) => Promise<Response>>(
  request: F,
  stamp: ConnectionStamp = currentStamp(),
): F {
  const bound = async (url: string, init?: RequestInit): Promise<Response> => {
    if (!isCurrent(stamp)) {
      const method = (init?.method ?? "GET").toUpperCase();
      throw method === "GET" || method === "HEAD" ? new StaleAnswerError() : new OtherConnectionError();
    }
    return request(url, init);
  };
  return bound as F;
}

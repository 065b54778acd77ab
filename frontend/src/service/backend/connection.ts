// The connection every backend request is made under: the server (the local backend or a
// remote's address), the workspace, and a generation that changes on every connect,
// disconnect, server or workspace switch. An answer or a draft is only good for the
// connection it was asked under.
import { t } from "../../i18n";

export interface ConnectionStamp {
  /** "local" for the desktop's own backend, else the remote's normalised address. */
  readonly server: string;
  /** The workspace id the request was made for ("" when none is known). */
  readonly workspace: string;
  /** Changes on every connect, disconnect, server or workspace switch. */
  readonly generation: number;
}

let current: ConnectionStamp = { server: "local", workspace: "", generation: 0 };
const listeners = new Set<() => void>();

/**
 * Calls `fn` whenever the server requests go to may have changed: a new connection stamp, or the
 * desktop's remote flag set or cleared. Returns the unsubscribe function.
 */
export function onConnectionChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** Tells the listeners of `onConnectionChange`; one listener's failure does not stop the others. */
export function announceConnectionChange(): void {
  for (const fn of [...listeners]) {
    try {
      fn();
    } catch {
      /* a listener's own failure */
    }
  }
}

const generationListeners = new Set<() => void>();

/** Calls `cb` after every connection change (a new generation); returns the unsubscribe. */
export function subscribeConnection(cb: () => void): () => void {
  generationListeners.add(cb);
  return () => generationListeners.delete(cb);
}

/** The generation in use (for keying what belongs to one connection). */
export function currentGeneration(): number {
  return current.generation;
}

function changed(before: ConnectionStamp): void {
  if (before.generation !== current.generation) for (const cb of [...generationListeners]) cb();
}

/** The connection requests are made under now. */
export function currentStamp(): ConnectionStamp {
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

/**
 * Sets the server and workspace in use; the generation changes when either changes,
 * or always with `force` (a connect or disconnect that keeps the same address).
 */
export function setConnection(server: string, workspace: string, force = false): ConnectionStamp {
  const before = current;
  if (!force && server === current.server && current.workspace === "" && workspace !== "") {
    // Learning the workspace at start is no switch: requests already under way stay good.
    current = { server, workspace, generation: current.generation };
  } else if (force || server !== current.server || workspace !== current.workspace) {
    current = { server, workspace, generation: current.generation + 1 };
    announceConnectionChange();
  }
  changed(before);
  return current;
}

/** The rejection of an answer that arrived after the connection changed; views treat it as silence. */
export class StaleAnswerError extends Error {
  constructor() {
    super("stale");
    this.name = "StaleAnswerError";
  }
}

export function isStale(e: unknown): boolean {
  return e instanceof StaleAnswerError || (e as { name?: string } | null)?.name === "StaleAnswerError";
}

/** For tests: back to the initial connection. */
export function resetConnectionForTests(): void {
  const before = current;
  current = { server: "local", workspace: "", generation: 0 };
  announceConnectionChange();
  changed(before);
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

/** A save of something read under another connection: refused before anything is sent. */
export class OtherConnectionError extends Error {
  constructor() {
    super(t("config.otherConnection"));
    this.name = "OtherConnectionError";
  }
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

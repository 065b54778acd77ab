// The connect under way: one attempt at a time, begun by the user (the connect dialog's confirm, a
// saved server's connect) and ended by any later choice. What an ended attempt learns changes
// nothing; the connection record (connection.ts) ends it whenever the page moves.
import { StaleAnswerError } from "./errors";

/** What a login, and the move it makes, is for: it counts only while this stands. */
export interface Standing {
  readonly stands: boolean;
  /** The answer of `p` while this stands; `StaleAnswerError` once it no longer does (also when `p` failed). */
  answer<T>(p: Promise<T>): Promise<T>;
}

/** The answer of `p` while `stands()` holds, else `StaleAnswerError` (also when `p` failed). */
export async function answerWhile<T>(stands: () => boolean, p: Promise<T>): Promise<T> {
  let value: T;
  try {
    value = await p;
  } catch (e) {
    if (!stands()) throw new StaleAnswerError();
    throw e;
  }
  if (!stands()) throw new StaleAnswerError();
  return value;
}

/**
 * A connect the user began (the connect dialog's confirm, a saved server's connect). It stands
 * until it moves the record itself or a later choice ends it: another attempt, any other change
 * of the connection, or `endAttempt` (a cancel, leaving its login screen, a log-out). Whatever it
 * learns after that (a health answer, a login check, a login and its token) changes nothing.
 */
export class Attempt implements Standing {
  constructor(
    readonly id: number,
    /** The address it tries. */
    readonly address: string,
  ) {}

  /** Whether this is still the attempt under way. */
  get stands(): boolean {
    return underWay === this;
  }

  answer<T>(p: Promise<T>): Promise<T> {
    return answerWhile(() => this.stands, p);
  }
}

let underWay: Attempt | null = null;
let attempts = 0;
const attemptListeners = new Set<() => void>();

/** Sets the attempt under way (the connection record ends it at every move). */
export function setUnderWay(next: Attempt | null): void {
  if (next === underWay) return;
  underWay = next;
  for (const cb of [...attemptListeners]) cb();
}

/** Begins an attempt to connect to `address`; the one under way, if any, ends. */
export function beginAttempt(address: string): Attempt {
  const a = new Attempt(++attempts, address);
  setUnderWay(a);
  return a;
}

/** The attempt under way, null when none is. */
export function attemptUnderWay(): Attempt | null {
  return underWay;
}

/** A choice of the user that moves nothing ends the attempt under way (only `which`, when given). */
export function endAttempt(which?: Attempt | null): void {
  if (underWay && (which === undefined || which === underWay)) setUnderWay(null);
}

/** Calls `cb` whenever an attempt begins or ends; returns the unsubscribe. */
export function subscribeAttempt(cb: () => void): () => void {
  attemptListeners.add(cb);
  return () => attemptListeners.delete(cb);
}

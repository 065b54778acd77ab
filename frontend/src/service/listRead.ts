// What a list's read gave: nothing yet, the server's answer, or a failure. A view shows its empty
// text only for an answer that held an empty list; a failed read (a refusal, a server error, no
// answer) says the list could not be read, and an answer of a connection left meanwhile is silence.
import { isStale } from "./backend/connection";
import { errorText } from "./backend/errors";

export type ReadState = { kind: "pending" } | { kind: "read" } | { kind: "failed"; error: string };

export const READ_PENDING: ReadState = { kind: "pending" };
export const READ_DONE: ReadState = { kind: "read" };

/** The state after a read rejected with `e`; null when the rejection is silence (a stale answer). */
export function readFailure(e: unknown): ReadState | null {
  if (isStale(e)) return null;
  return { kind: "failed", error: errorText(e) };
}

/** Whether a list of `count` items may say it is empty: only after the server answered it. */
export function showEmpty(state: ReadState, count: number): boolean {
  return state.kind === "read" && count === 0;
}

// Recovery of an answer whose stream broke: the conversation's history is
// polled until the answer stops growing.
import { recoveryCandidate, recoveryDelay } from "./conversations";
import type { Message } from "./types";

export interface RecoveryDeps {
  fetchHistory(): Promise<Message[]>;
  /** The length of the answer as it stands. */
  currentLength(): number;
  /** A longer answer was found. */
  apply(found: Message): void;
  sleep(ms: number): Promise<void>;
  cancelled(): boolean;
  log(message: string): void;
}

export const MAX_POLLS = 40;
export const MAX_IDLE_POLLS = 5;

/** Answers the number of polls made. */
export async function recoverAnswer(d: RecoveryDeps, firstDelay: number, since: number): Promise<number> {
  let idle = 0;
  let grown = false;
  let polls = 0;
  await d.sleep(firstDelay);
  while (polls < MAX_POLLS && !d.cancelled()) {
    if (polls > 0) await d.sleep(recoveryDelay(polls));
    if (d.cancelled()) break;
    polls++;
    let found: Message | undefined;
    try {
      found = recoveryCandidate(await d.fetchHistory(), since);
    } catch {
      found = undefined;
    }
    if (found && (found.content?.length ?? 0) > d.currentLength()) {
      d.apply(found);
      idle = 0;
      grown = true;
    } else if (++idle >= MAX_IDLE_POLLS) {
      break;
    }
  }
  if (!grown && !d.cancelled()) d.log("SSE recovery polling exhausted");
  return polls;
}

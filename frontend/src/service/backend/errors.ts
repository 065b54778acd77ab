// Error texts and kinds of backend requests.
import { t } from "../../i18n";

/** The text of a thrown value: a command's error text unchanged, an Error's message. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message || e.name;
  if (e && typeof e === "object" && "message" in e && typeof (e as { message: unknown }).message === "string")
    return (e as { message: string }).message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

/** The backend answered with a status outside 200..299. */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
    readonly body: string = detail,
  ) {
    super(`HTTP ${status}: ${detail}`);
    this.name = "HttpError";
  }
}

// Texts of requests that never got an answer: the browser's network errors, aborts and
// time-outs, and the program's loopback transport ("HTTP GET failed (url): ...").
const TRANSPORT = [
  /failed to fetch/i,
  /networkerror/i,
  /network error/i,
  /load failed/i,
  /fetch failed/i,
  /aborterror/i,
  /timeouterror/i,
  /timed out/i,
  /timeout/i,
  /operation was aborted/i,
  /^HTTP [A-Z]+ failed \(/,
  /connection refused/i,
  /backend_fetch only allows localhost URLs/,
];

/** Whether a request failed without an answer from the backend (so another route may be tried). */
export function isTransportFailure(e: unknown): boolean {
  if (e instanceof HttpError) return false;
  if (e instanceof Error && (e.name === "AbortError" || e.name === "TimeoutError" || e instanceof TypeError)) return true;
  const t = `${e instanceof Error ? e.name : ""} ${errorText(e)}`;
  return TRANSPORT.some((r) => r.test(t.trim()) || r.test(errorText(e)));
}

// ---- refusals tied to the connection in use ----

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

/** The refusal of a request while no service is in use: nothing was sent. */
export class NoServiceError extends Error {
  constructor() {
    super(t("views.serviceDown"));
    this.name = "NoServiceError";
  }
}

/**
 * The refusal of a change (a save, a create, a delete, a message) because the session of the
 * connection in use ended: the server did not do it. Not a stale answer: views say it was not done
 * and keep what the user had (the dialog, the text).
 */
export class SessionEndedError extends Error {
  constructor() {
    super(t("login.notDone"));
    this.name = "SessionEndedError";
  }
}

export function isSessionEnded(e: unknown): boolean {
  return e instanceof SessionEndedError || (e as { name?: string } | null)?.name === "SessionEndedError";
}

export function isNoService(e: unknown): boolean {
  return e instanceof NoServiceError || (e as { name?: string } | null)?.name === "NoServiceError";
}

/** A save of something read under another connection: refused before anything is sent. */
export class OtherConnectionError extends Error {
  constructor() {
    super(t("config.otherConnection"));
    this.name = "OtherConnectionError";
  }
}

// Loopback fetch override: the page's requests to the local backend
// (127.0.0.1 / localhost, no body or a text body) travel through the program's
// `backend_fetch` command; the response body arrives as channel messages and
// is rebuilt into a streamed Response, piece by piece. Where the bridge can
// take body bytes (`bodyStreams`), the body comes as "bytes" pieces (no
// text round trip); otherwise as "chunk" texts.
import { getBridge } from "./bridge";
import { Channel } from "./channel";
import { IS_DESKTOP, invoke } from "./index";

type FetchEvent =
  | { event: "chunk"; data: { text: string } }
  | { event: "bytes"; data: Uint8Array | null }
  | { event: "done" }
  | { event: "error"; data: { message: string } };

interface FetchHead {
  status: number;
  headers: Record<string, string>;
  /** Present when asked for: true when the body comes as "bytes" pieces. */
  bodyPipe?: boolean;
}

const LOOPBACK = /^https?:\/\/(127\.0\.0\.1|localhost)(:\d+)?(\/|$)/;
const NO_BODY_STATUS = new Set([204, 205, 304]);

/** The URL of a fetch's first argument, or null for kinds the override leaves alone. */
export function requestUrl(input: unknown): string | null {
  if (typeof input === "string") return input;
  if (typeof URL !== "undefined" && input instanceof URL) return input.toString();
  if (typeof Request !== "undefined" && input instanceof Request) return input.url;
  return null;
}

/** Whether the request goes through the program. */
export function qualifies(url: string, init?: RequestInit): boolean {
  if (!LOOPBACK.test(url)) return false;
  const body = init?.body;
  return body === undefined || body === null || typeof body === "string";
}

function abortError(signal: AbortSignal): DOMException {
  const reason = signal.reason as { message?: unknown } | undefined;
  const message = reason && typeof reason.message === "string" ? reason.message : "The operation was aborted";
  return new DOMException(message, "AbortError");
}

function asError(e: unknown): unknown {
  return typeof e === "string" ? new TypeError(e) : e;
}

function headerObject(init?: RequestInit): Record<string, string> {
  const out: Record<string, string> = {};
  new Headers(init?.headers).forEach((value, name) => {
    out[name] = value;
  });
  return out;
}

/** Performs one qualifying request through `backend_fetch`. */
export async function localFetch(url: string, init?: RequestInit): Promise<Response> {
  const signal = init?.signal ?? undefined;
  if (signal?.aborted) throw abortError(signal);

  const encoder = new TextEncoder();
  const wantBytes = getBridge()?.bodyStreams === true;
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  let settled = false;
  // With bytes, the body is complete when both the bytes' end and "done" came
  // (they travel separately); `piped` is known once the command answered.
  let piped: boolean | undefined = wantBytes ? undefined : false;
  let bytesEnded = false;
  let doneSeen = false;
  const channel = new Channel<FetchEvent>();
  const stream = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
    cancel() {
      // Dropping the channel makes the program stop sending bytes.
      settled = true;
      channel.close();
    },
  });
  const finish = (fail?: unknown) => {
    if (settled) return;
    settled = true;
    channel.close();
    try {
      if (fail === undefined) controller.close();
      else controller.error(fail);
    } catch {
      /* the reader is gone */
    }
  };
  const closeWhenComplete = () => {
    if (doneSeen && (piped === false || (piped === true && bytesEnded))) finish();
  };
  const enqueue = (piece: Uint8Array) => {
    try {
      controller.enqueue(piece);
    } catch {
      /* the reader cancelled */
    }
  };
  // Attached before the command starts: messages may arrive before its answer.
  channel.onmessage = (m) => {
    if (settled) return;
    if (m.event === "chunk") {
      enqueue(encoder.encode(m.data.text));
    } else if (m.event === "bytes") {
      if (m.data === null) {
        bytesEnded = true;
        closeWhenComplete();
      } else if (m.data.length > 0) {
        enqueue(m.data);
      }
    } else if (m.event === "done") {
      doneSeen = true;
      closeWhenComplete();
    } else if (m.event === "error") {
      finish(new TypeError(m.data.message));
    }
  };

  const call: Promise<FetchHead> = invoke("backend_fetch", {
    onEvent: channel,
    url,
    method: init?.method ?? "GET",
    headers: headerObject(init),
    body: typeof init?.body === "string" ? init.body : null,
    ...(wantBytes ? { bodyPipe: true } : {}),
  });

  let head: FetchHead;
  try {
    if (signal) {
      let onAbort: (() => void) | undefined;
      const aborted = new Promise<never>((_, reject) => {
        onAbort = () => reject(abortError(signal));
        signal.addEventListener("abort", onAbort, { once: true });
      });
      try {
        head = await Promise.race([call, aborted]);
      } finally {
        signal.removeEventListener("abort", onAbort!);
      }
    } else {
      head = await call;
    }
  } catch (e) {
    const err = asError(e);
    finish(err);
    throw err;
  }
  piped = head.bodyPipe === true;
  closeWhenComplete();
  const body = NO_BODY_STATUS.has(head.status) ? null : stream;
  return new Response(body, { status: head.status, headers: head.headers });
}

/** Replaces the page's fetch on the desktop; other requests go to the previous fetch unchanged. */
export function installLocalFetchOverride(): void {
  if (!IS_DESKTOP) return;
  const previous = globalThis.fetch.bind(globalThis);
  const override = (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = requestUrl(input);
    if (url === null || !qualifies(url, init)) return previous(input, init);
    return localFetch(url, init);
  };
  globalThis.fetch = override as typeof fetch;
}

// Server-sent events over a POST answer: the body is read chunk by chunk,
// split at line feeds (the unfinished last line waits for the next chunk),
// and every "data: " line carrying a JSON object becomes one event.
export type StreamEvent = { type: string; [k: string]: unknown };

// The common answer line, {"type": "text_delta", "content": "..."}, is read
// without JSON.parse: its string is taken as it stands (or decoded alone
// when it holds escapes). Consecutive deltas of one chunk become one event.
const DELTA =
  /data: \{"type": ?"text_delta", ?"content": ?"((?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*)"\}[ \t\r]*\n/y;

const SPACED = 'data: {"type": "text_delta", "content": "';
const COMPACT = 'data: {"type":"text_delta","content":"';

/** The closing quote of a text without escapes or control characters, when `"}` follows it (else -1). */
function plainEnd(data: string, p: number): number {
  for (let i = p; i < data.length; i++) {
    const c = data.charCodeAt(i);
    if (c === 34) return data.charCodeAt(i + 1) === 125 && lineEnd(data, i + 2) > 0 ? i : -1;
    if (c === 92 || c < 32) return -1;
  }
  return -1;
}

/** The position after the line feed that ends the line at `i` (blanks and CR before it allowed), else -1. */
function lineEnd(data: string, i: number): number {
  for (; i < data.length; i++) {
    const c = data.charCodeAt(i);
    if (c === 10) return i + 1;
    if (c !== 32 && c !== 9 && c !== 13) return -1;
  }
  return -1;
}

export class SseParser {
  private rest = "";

  /** Feeds a decoded chunk; answers the events of the lines it completed. */
  push(text: string): StreamEvent[] {
    const data = this.rest ? this.rest + text : text;
    const out: StreamEvent[] = [];
    let delta: string[] | null = null;
    const endDelta = () => {
      if (delta) out.push({ type: "text_delta", content: delta.length === 1 ? delta[0] : delta.join("") });
      delta = null;
    };
    let start = 0;
    const n = data.length;
    while (start < n) {
      const c = data.charCodeAt(start);
      if (c === 10) {
        start++;
        continue;
      }
      if (c === 100 /* d */) {
        const p = data.startsWith(SPACED, start) ? start + SPACED.length : data.startsWith(COMPACT, start) ? start + COMPACT.length : -1;
        const q = p < 0 ? -1 : plainEnd(data, p);
        if (q >= 0) {
          (delta ??= []).push(data.slice(p, q));
          start = lineEnd(data, q + 2);
          continue;
        }
        DELTA.lastIndex = start;
        const m = DELTA.exec(data);
        if (m) {
          const raw = m[1];
          (delta ??= []).push(raw.includes("\\") ? (JSON.parse(`"${raw}"`) as string) : raw);
          start = DELTA.lastIndex;
          continue;
        }
      }
      const nl = data.indexOf("\n", start);
      if (nl < 0) break;
      const ev = parseLine(data.slice(start, nl));
      if (ev) {
        endDelta();
        out.push(ev);
      }
      start = nl + 1;
    }
    endDelta();
    this.rest = start < n ? data.slice(start) : "";
    return out;
  }

  /** The last line when the body ends without a final line feed. */
  flush(): StreamEvent[] {
    const line = this.rest;
    this.rest = "";
    const ev = line ? parseLine(line) : null;
    return ev ? [ev] : [];
  }
}

export function parseLine(line: string): StreamEvent | null {
  if (!line.startsWith("data: ")) return null;
  const payload = line.slice(6).trim();
  if (!payload || payload === "[DONE]") return null;
  try {
    const v = JSON.parse(payload) as unknown;
    if (v && typeof v === "object" && !Array.isArray(v) && typeof (v as StreamEvent).type === "string") return v as StreamEvent;
  } catch {
    /* an unparsable line is skipped */
  }
  return null;
}

/** How a stream's reading shares the thread with drawing. */
export interface Pacing {
  now(): number;
  /** A task boundary: a frame that is due gets drawn before the reading goes on. */
  yieldTask(): Promise<void>;
}

/** The longest stretch of reading without a task boundary. */
export const SLICE_MS = 8;

/**
 * Reads a streamed body; `onChunk` gets each chunk's events (and is called for
 * chunks without events, which still count as activity). Answers when the body
 * ends; a "done" event stops the handling of the rest of its chunk only.
 * Chunks already queued are read back to back (never waiting for a frame);
 * with `pacing`, the reading gives way at a task boundary once it has held
 * the thread for SLICE_MS, so frames keep coming, unless `onChunk` answered
 * true (the answer ended: its end is shown at once, without a frame between).
 */
export async function readEventStream(
  reader: ReadableStreamDefaultReader<Uint8Array>,
  onChunk: (events: StreamEvent[]) => boolean | void,
  pacing?: Pacing,
): Promise<void> {
  const decoder = new TextDecoder("utf-8");
  const parser = new SseParser();
  let busySince = pacing ? pacing.now() : 0;
  let last = busySince;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    if (pacing) {
      // A read that had to wait left the thread free meanwhile.
      const t = pacing.now();
      if (t - last > 1) busySince = t;
    }
    const ended = onChunk(parser.push(decoder.decode(value, { stream: true }))) === true;
    if (pacing) {
      last = pacing.now();
      if (!ended && last - busySince >= SLICE_MS) {
        await pacing.yieldTask();
        busySince = last = pacing.now();
      }
    }
  }
  const tail = parser.push(decoder.decode()).concat(parser.flush());
  if (tail.length) onChunk(tail);
}

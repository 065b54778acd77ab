// Server-sent events over a POST answer: the body is read chunk by chunk,
// split at line feeds (the unfinished last line waits for the next chunk),
// and every "data: " line carrying a JSON object becomes one event.
export type StreamEvent = { type: string; [k: string]: unknown };

// The common answer line, {"type": "text_delta", "content": "..."}, is read
// without JSON.parse: its string is taken as it stands (or decoded alone
// when it holds escapes). Consecutive deltas of one chunk become one event.
const DELTA =
  /data: \{"type": ?"text_delta", ?"content": ?"((?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*)"\}[ \t\r]*\n/y;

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

/**
 * Reads a streamed body; `onChunk` gets each chunk's events (and is called for
 * chunks without events, which still count as activity). Answers when the body
 * ends; a "done" event stops the handling of the rest of its chunk only.
 */
export async function readEventStream(
  reader: ReadableStreamDefaultReader<Uint8Array>,
  onChunk: (events: StreamEvent[]) => void,
): Promise<void> {
  const decoder = new TextDecoder("utf-8");
  const parser = new SseParser();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    onChunk(parser.push(decoder.decode(value, { stream: true })));
  }
  const tail = parser.push(decoder.decode()).concat(parser.flush());
  if (tail.length) onChunk(tail);
}

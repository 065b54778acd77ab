// Server-sent events over a POST answer: the body is read chunk by chunk,
// split at line feeds (the unfinished last line waits for the next chunk),
// and every "data: " line carrying a JSON object becomes one event.
export type StreamEvent = { type: string; [k: string]: unknown };

export class SseParser {
  private rest = "";

  /** Feeds a decoded chunk; answers the events of the lines it completed. */
  push(text: string): StreamEvent[] {
    const data = this.rest + text;
    const out: StreamEvent[] = [];
    let start = 0;
    for (;;) {
      const nl = data.indexOf("\n", start);
      if (nl < 0) break;
      const ev = parseLine(data.slice(start, nl));
      if (ev) out.push(ev);
      start = nl + 1;
    }
    this.rest = data.slice(start);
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

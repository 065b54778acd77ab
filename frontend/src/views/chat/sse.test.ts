import { describe, expect, it } from "vitest";
import { SseParser, parseLine, readEventStream, type StreamEvent } from "./sse";

const whole = 'data: {"type":"text_delta","content":"你好"}\n\ndata: [DONE]\n\n';

describe("event stream lines", () => {
  const cases: Array<[string, string[], string[]]> = [
    ["one chunk", [whole], ["text_delta"]],
    ["JSON split mid-object", ['data: {"type":"text_de', 'lta","content":"你好"}\n\n'], ["text_delta"]],
    ["split right before the line feed", ['data: {"type":"done"}', "\n"], ["done"]],
    ["CRLF line ends are trimmed", ['data: {"type":"done"}\r\n\r\n'], ["done"]],
    ["[DONE] and comments are skipped", [": keep-alive\n", "data: [DONE]\n", "event: x\n"], []],
    ["unparsable and typeless lines are skipped", ["data: {not json}\n", 'data: {"x":1}\n', "data: [1,2]\n", 'data: {"type":"heartbeat"}\n'], ["heartbeat"]],
    ["several events in one chunk", ['data: {"type":"a"}\ndata: {"type":"b"}\ndata: {"type":"c"}\n'], ["a", "b", "c"]],
    ["data without the blank is not an event", ['data:{"type":"a"}\n'], []],
  ];
  it.each(cases)("%s", (_name, chunks, types) => {
    const p = new SseParser();
    const got = chunks.flatMap((c) => p.push(c)).concat(p.flush());
    expect(got.map((e) => e.type)).toEqual(types);
  });

  it("a final line without a line feed is read at the end", () => {
    const p = new SseParser();
    expect(p.push('data: {"type":"done"}')).toEqual([]);
    expect(p.flush().map((e) => e.type)).toEqual(["done"]);
  });

  it("parses the payload after trimming", () => {
    expect(parseLine('data:   {"type":"text","text":"x"}   ')).toEqual({ type: "text", text: "x" });
  });
});

describe("reading a body", () => {
  it("multi-byte characters split between chunks decode once whole", async () => {
    const bytes = new TextEncoder().encode(whole);
    // Cut inside the three bytes of "你".
    const cut = bytes.indexOf(0xe4) + 1;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(bytes.slice(0, cut));
        c.enqueue(bytes.slice(cut));
        c.close();
      },
    });
    const seen: StreamEvent[][] = [];
    await readEventStream(body.getReader(), (evs) => void seen.push(evs));
    expect(seen.flat()).toEqual([{ type: "text_delta", content: "你好" }]);
    expect(seen.length).toBe(2); // every chunk counts as activity
  });

  // Each chunk is one delta line; `cost` is the clock time its handling takes,
  // `wait` the time its read waited for bytes (0: already queued); the
  // handling of chunk `end` answers that the answer ended.
  const pacingCases: { name: string; chunks: { cost: number; wait: number }[]; trace: string; end?: number }[] = [
    { name: "queued chunks give way once they held the thread for the slice",
      chunks: Array.from({ length: 7 }, () => ({ cost: 3, wait: 0 })), trace: "0 1 2 | 3 4 5 | 6" },
    { name: "one long chunk gives way at once",
      chunks: [{ cost: 20, wait: 0 }, { cost: 1, wait: 0 }], trace: "0 | 1" },
    { name: "a read that waited starts a new stretch",
      chunks: Array.from({ length: 6 }, () => ({ cost: 5, wait: 4 })), trace: "0 1 2 3 4 5" },
    { name: "a wait in the middle resets the stretch",
      chunks: [{ cost: 5, wait: 0 }, { cost: 2, wait: 0 }, { cost: 5, wait: 3 }, { cost: 2, wait: 0 }, { cost: 2, wait: 0 }],
      trace: "0 1 2 3 4 |" },
    { name: "no giving way right after the end of the answer, the stretch goes on",
      chunks: Array.from({ length: 5 }, () => ({ cost: 3, wait: 0 })), end: 2, trace: "0 1 2 3 | 4" },
  ];
  it.each(pacingCases)("$name", async ({ chunks, trace, end }) => {
    let clock = 0;
    const out: string[] = [];
    const enc = new TextEncoder();
    let i = 0;
    const reader = {
      read: async () => {
        if (i >= chunks.length) return { done: true, value: undefined };
        clock += chunks[i].wait;
        const value = enc.encode(`data: {"type": "text_delta", "content": "${i}"}\n\n`);
        i++;
        return { done: false, value };
      },
    } as unknown as ReadableStreamDefaultReader<Uint8Array>;
    await readEventStream(reader, (evs) => {
      let ended = false;
      for (const ev of evs) {
        out.push(String(ev.content));
        clock += chunks[Number(ev.content)].cost;
        ended ||= Number(ev.content) === end;
      }
      return ended;
    }, { now: () => clock, yieldTask: async () => void out.push("|") });
    expect(out.join(" ")).toBe(trace);
  });

  it("without pacing every queued chunk is read back to back, in order", async () => {
    const lines = Array.from({ length: 50 }, (_, k) => `data: {"type": "tool_start", "tool": "t${k}"}\n\n`);
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const l of lines) c.enqueue(new TextEncoder().encode(l));
        c.close();
      },
    });
    const seen: string[] = [];
    await readEventStream(body.getReader(), (evs) => evs.forEach((e) => seen.push(String(e.tool))));
    expect(seen).toEqual(lines.map((_, k) => `t${k}`));
  });
});

/** The events line by line through JSON.parse, consecutive deltas joined: what the parser must answer. */
function reference(body: string): StreamEvent[] {
  const out: StreamEvent[] = [];
  for (const line of body.split("\n")) {
    const ev = parseLine(line);
    if (!ev) continue;
    const prev = out[out.length - 1];
    if (ev.type === "text_delta" && prev?.type === "text_delta" && Object.keys(ev).length === 2 && Object.keys(prev).length === 2
      && typeof ev.content === "string" && typeof prev.content === "string")
      out[out.length - 1] = { type: "text_delta", content: prev.content + ev.content };
    else out.push(ev);
  }
  return out;
}

/** Joins consecutive plain deltas, however the parser split them between chunks. */
function joined(evs: StreamEvent[]): StreamEvent[] {
  return reference(evs.map((e) => `data: ${JSON.stringify(e)}`).join("\n"));
}

describe("answer text lines", () => {
  const lines: Array<[string, string]> = [
    ["spaced, as the backend writes it", 'data: {"type": "text_delta", "content": "w1 "}'],
    ["compact", 'data: {"type":"text_delta","content":"你好"}'],
    ["escapes decoded", 'data: {"type": "text_delta", "content": "a\\"b\\\\c\\nd\\u4f60\\t/\\/"}'],
    ["surrogate pair escape", 'data: {"type": "text_delta", "content": "\\ud83d\\ude00"}'],
    ["empty text", 'data: {"type": "text_delta", "content": ""}'],
    ["trailing carriage return and blanks", 'data: {"type": "text_delta", "content": "x"} \r'],
    ["a bad escape is not an event", 'data: {"type": "text_delta", "content": "\\x41"}'],
    ["a raw control character is not an event", 'data: {"type": "text_delta", "content": "a\tb"}'],
    ["an unclosed string is not an event", 'data: {"type": "text_delta", "content": "abc}'],
    ["extra keys keep them", 'data: {"type": "text_delta", "content": "x", "index": 2}'],
    ["other key order", 'data: {"content": "x", "type": "text_delta"}'],
    ["two objects on one line are not an event", 'data: {"type": "text_delta", "content": "x"}, {"type": "text_delta", "content": "y"}'],
    ["a quote ends the text early", 'data: {"type": "text_delta", "content": "a"b"}'],
  ];
  it.each(lines)("%s: same events as line by line, split anywhere", (_n, line) => {
    const body = ['data: {"type": "text_delta", "content": "前"}', line, 'data: {"type": "text_delta", "content": "后"}', 'data: {"type":"done"}', ""]
      .join("\n\n");
    const want = reference(body);
    for (let cut = 0; cut <= body.length; cut++) {
      const p = new SseParser();
      const got = [...p.push(body.slice(0, cut)), ...p.push(body.slice(cut)), ...p.flush()];
      expect(joined(got)).toEqual(want);
    }
  });

  it("deltas of one chunk come as one event, in order with the others", () => {
    const p = new SseParser();
    const body = ["a", "b"].map((c) => `data: {"type": "text_delta", "content": "${c}"}\n\n`).join("")
      + 'data: {"type": "tool_call_start", "tool": "t"}\n\n' + 'data: {"type": "text_delta", "content": "c"}\n\n';
    expect(p.push(body)).toEqual([
      { type: "text_delta", content: "ab" }, { type: "tool_call_start", tool: "t" }, { type: "text_delta", content: "c" },
    ]);
  });
});

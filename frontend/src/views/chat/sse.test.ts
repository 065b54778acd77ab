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
    await readEventStream(body.getReader(), (evs) => seen.push(evs));
    expect(seen.flat()).toEqual([{ type: "text_delta", content: "你好" }]);
    expect(seen.length).toBe(2); // every chunk counts as activity
  });
});

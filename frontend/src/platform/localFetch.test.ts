import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Msg = { event: string; data?: unknown };

// A stand-in for the program's bridge whose backend_fetch is scripted per test.
function fakeBridge(
  onFetch: (args: Record<string, unknown>, send: (m: Msg) => void) => Promise<unknown>,
  bodyStreams = false,
) {
  const calls: Array<Record<string, unknown>> = [];
  const channels = new Map<number, (m: unknown) => void>();
  let next = 1;
  const bridge = {
    windowLabel: "main",
    invoke: (name: string, args: Record<string, unknown>) => {
      const plain = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ name, ...plain });
      const id = (plain.onEvent as { __brivokChannel: number }).__brivokChannel;
      const send = (m: Msg) => channels.get(id)?.(m);
      return onFetch(plain, send);
    },
    registerChannel: (h: (m: unknown) => void) => {
      const id = next++;
      channels.set(id, h);
      return id;
    },
    unregisterChannel: (id: number) => channels.delete(id),
    bodyStreams,
    events: new Map(),
  };
  return { bridge, calls, channels };
}

const previousFetch = vi.fn(async () => new Response("from the web view"));

async function setup(onFetch: Parameters<typeof fakeBridge>[0], bodyStreams = false) {
  const fake = fakeBridge(onFetch, bodyStreams);
  vi.resetModules();
  (globalThis as { window?: unknown }).window = { __BRIVOK__: fake.bridge };
  globalThis.fetch = previousFetch as unknown as typeof fetch;
  const m = await import("./localFetch");
  m.installLocalFetchOverride();
  return { ...fake, m };
}

const realFetch = globalThis.fetch;
beforeEach(() => previousFetch.mockClear());
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  globalThis.fetch = realFetch;
});

describe("qualifying requests", () => {
  it("loopback host followed by a port, a slash or the end; text bodies only", async () => {
    const { m } = await setup(async () => ({ status: 200, headers: {} }));
    const cases: Array<[string, RequestInit | undefined, boolean]> = [
      ["http://127.0.0.1:18901/api/health", undefined, true],
      ["http://localhost", undefined, true],
      ["https://127.0.0.1/x", undefined, true],
      ["http://127.0.0.1.example/x", undefined, false],
      ["http://localhost.evil/", undefined, false],
      ["HTTP://127.0.0.1/", undefined, false],
      ["http://LOCALHOST/", undefined, false],
      ["/api/health", undefined, false],
      ["http://127.0.0.1:18901/api/chat", { method: "POST", body: '{"a":1}' }, true],
      ["http://127.0.0.1:18901/api/chat", { method: "POST", body: "" }, true],
      ["http://127.0.0.1:18901/upload", { method: "POST", body: new FormData() }, false],
      ["http://127.0.0.1:18901/upload", { method: "POST", body: new Uint8Array([1]) }, false],
    ];
    for (const [url, init, want] of cases) expect([url, m.qualifies(url, init)]).toEqual([url, want]);
  });

  it("other requests go to the previous fetch unchanged", async () => {
    const { calls } = await setup(async () => ({ status: 200, headers: {} }));
    const r = await fetch("https://example.org/x", { method: "PUT" });
    expect(await r.text()).toBe("from the web view");
    expect(previousFetch).toHaveBeenCalledWith("https://example.org/x", { method: "PUT" });
    expect(calls).toHaveLength(0);
  });
});

describe("streamed responses", () => {
  it("head first, then the body chunk by chunk, messages may precede the answer", async () => {
    let sendLater: ((m: Msg) => void) | undefined;
    const { calls } = await setup(async (_args, send) => {
      send({ event: "chunk", data: { text: "data: 1\n\n" } });
      sendLater = send;
      return { status: 200, headers: { "content-type": "text/event-stream" } };
    });
    const r = await fetch("http://127.0.0.1:18901/api/chat", {
      method: "post",
      headers: { "X-Mixed-Case": "a", Accept: "text/event-stream" },
      body: "{}",
    });
    expect(r.status).toBe(200);
    expect(r.headers.get("content-type")).toBe("text/event-stream");
    expect(calls[0]).toMatchObject({
      name: "backend_fetch",
      url: "http://127.0.0.1:18901/api/chat",
      method: "post",
      headers: { "x-mixed-case": "a", accept: "text/event-stream" },
      body: "{}",
    });
    expect(calls[0]).not.toHaveProperty("timeoutSecs");
    expect(calls[0]).not.toHaveProperty("bodyPipe");
    const reader = r.body!.getReader();
    const decoder = new TextDecoder();
    expect(decoder.decode((await reader.read()).value)).toBe("data: 1\n\n");
    sendLater!({ event: "chunk", data: { text: "data: é\n\n" } });
    expect(decoder.decode((await reader.read()).value)).toBe("data: é\n\n");
    sendLater!({ event: "done" });
    expect((await reader.read()).done).toBe(true);
    sendLater!({ event: "chunk", data: { text: "ignored" } });
  });

  it("204 has no body; an error message fails the body", async () => {
    await setup(async (args, send) => {
      if (String(args.url).endsWith("/nocontent")) {
        send({ event: "done" });
        return { status: 204, headers: {} };
      }
      send({ event: "chunk", data: { text: "part" } });
      send({ event: "error", data: { message: "connection reset" } });
      return { status: 200, headers: {} };
    });
    const empty = await fetch("http://localhost/nocontent");
    expect(empty.status).toBe(204);
    expect(empty.body).toBeNull();
    const broken = await fetch("http://localhost/x");
    await expect(broken.text()).rejects.toThrow("connection reset");
  });

  it("a failed command fails the request with its text", async () => {
    await setup(async () => {
      throw "backend_fetch only allows localhost URLs";
    });
    await expect(fetch("https://127.0.0.1:18901/api/health")).rejects.toThrow("backend_fetch only allows localhost URLs");
  });

  it("abort before the head rejects with AbortError; an aborted signal sends nothing", async () => {
    let release: ((v: unknown) => void) | undefined;
    const { calls } = await setup(() => new Promise((resolve) => (release = resolve)));
    const already = new AbortController();
    already.abort();
    await expect(fetch("http://127.0.0.1:1/x", { signal: already.signal })).rejects.toMatchObject({ name: "AbortError" });
    expect(calls).toHaveLength(0);

    const c = new AbortController();
    const pending = fetch("http://127.0.0.1:1/x", { signal: c.signal });
    await Promise.resolve();
    c.abort(new Error("user left"));
    await expect(pending).rejects.toMatchObject({ name: "AbortError", message: "user left" });
    release!({ status: 200, headers: {} });
  });
});

describe("body bytes on the bridge's byte stream", () => {
  const bytes = (s: string) => new TextEncoder().encode(s);
  const bytesEnd: Msg = { event: "bytes", data: null };

  async function readAll(r: Response): Promise<string> {
    return new TextDecoder().decode(new Uint8Array(await r.arrayBuffer()));
  }

  it("asks for the byte stream and ends only when both the bytes' end and done came, in any order", async () => {
    type Order = { name: string; before: Msg[]; after: Msg[] };
    const orders: Order[] = [
      { name: "bytes end, then done", before: [], after: [bytesEnd, { event: "done" }] },
      { name: "done, then bytes end", before: [], after: [{ event: "done" }, bytesEnd] },
      { name: "all before the answer", before: [bytesEnd, { event: "done" }], after: [] },
      { name: "done before the answer", before: [{ event: "done" }], after: [bytesEnd] },
    ];
    for (const o of orders) {
      let sendLater: ((m: Msg) => void) | undefined;
      const { calls } = await setup(async (_args, send) => {
        send({ event: "bytes", data: bytes('引号 \\"q\\" ') });
        for (const m of o.before) send(m);
        sendLater = send;
        return { status: 200, headers: { "content-type": "text/plain" }, bodyPipe: true };
      }, true);
      const r = await fetch("http://127.0.0.1:18901/api/x");
      expect(calls[0]).toMatchObject({ name: "backend_fetch", bodyPipe: true });
      const reader = r.body!.getReader();
      expect(new TextDecoder().decode((await reader.read()).value)).toBe('引号 \\"q\\" ');
      if (o.after.length) {
        sendLater!({ event: "bytes", data: bytes("\\\n") });
        expect(new TextDecoder().decode((await reader.read()).value)).toBe("\\\n");
        // Until the last of the end's parts, the body stays open.
        let closed = false;
        const next = reader.read().then((x) => (closed = x.done));
        for (const m of o.after) {
          await new Promise((resolve) => setTimeout(resolve, 0));
          expect([o.name, closed]).toEqual([o.name, false]);
          sendLater!(m);
        }
        await next;
        expect([o.name, closed]).toEqual([o.name, true]);
      } else {
        expect([o.name, (await reader.read()).done]).toEqual([o.name, true]);
      }
    }
  });

  it("without a byte stream the program answers bodyPipe false and chunk messages end at done", async () => {
    await setup(async (_args, send) => {
      send({ event: "chunk", data: { text: "a" } });
      send({ event: "done" });
      return { status: 200, headers: {}, bodyPipe: false };
    }, true);
    expect(await readAll(await fetch("http://localhost/x"))).toBe("a");
  });

  it("an error fails the body at once; a cancelled body drops its channel so the program stops", async () => {
    const { channels } = await setup(async (args, send) => {
      send({ event: "bytes", data: bytes("part") });
      if (String(args.url).endsWith("/broken")) send({ event: "error", data: { message: "connection reset" } });
      return { status: 200, headers: {}, bodyPipe: true };
    }, true);
    await expect((await fetch("http://localhost/broken")).text()).rejects.toThrow("connection reset");

    const r = await fetch("http://localhost/long");
    const reader = r.body!.getReader();
    await reader.read();
    const open = channels.size;
    await reader.cancel();
    expect(channels.size).toBe(open - 1);
  });
});

/// <reference types="node" />
// A loopback server of the event socket `/ws/events` for tests: the WebSocket handshake, text
// frames to the page and the close handshake; what a page sends is read only to see it close.
// Given routes, it answers HTTP requests too (a whole backend: its API and its socket on one port).
import { createHash } from "node:crypto";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo, Socket } from "node:net";
import type { Route } from "./testServer";

export interface ServerSocket {
  /** The path and query the page asked for. */
  url: string;
  /** The `token` query parameter, null without one. */
  token: string | null;
  open: boolean;
}

export interface SocketServer {
  base: string;
  port: number;
  /** Every HTTP request answered here, as "METHOD /path". */
  hits: string[];
  /** The `Authorization` header of each HTTP request, in order (null without one). */
  auth: Array<string | null>;
  /** Every socket the page opened here, in order. */
  sockets: ServerSocket[];
  /** Sends {event, data} to every open socket. */
  broadcast(event: string, data?: unknown): void;
  openCount(): number;
  close(): Promise<void>;
}

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

function frame(opcode: number, payload: Buffer): Buffer {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n]) : Buffer.from([0x80 | opcode, 126, n >> 8, n & 0xff]);
  return Buffer.concat([head, payload]);
}

/** Whether the frames in `buf` hold a close frame (client frames are masked). */
function hasClose(buf: Buffer): boolean {
  let i = 0;
  while (i + 2 <= buf.length) {
    const opcode = buf[i] & 0x0f;
    if (opcode === 0x8) return true;
    let len = buf[i + 1] & 0x7f;
    let at = i + 2;
    if (len === 126) {
      if (at + 2 > buf.length) return false;
      len = buf.readUInt16BE(at);
      at += 2;
    } else if (len === 127) {
      if (at + 8 > buf.length) return false;
      len = Number(buf.readBigUInt64BE(at));
      at += 8;
    }
    if (buf[i + 1] & 0x80) at += 4;
    i = at + len;
  }
  return false;
}

/** `routes` answer HTTP requests (404 for others); `port` listens on that port (a server started again). */
export async function startSocketServer(opts: { routes?: Record<string, Route>; port?: number } = {}): Promise<SocketServer> {
  const live: Array<{ rec: ServerSocket; sock: Socket }> = [];
  const sockets: ServerSocket[] = [];
  const hits: string[] = [];
  const auth: Array<string | null> = [];
  const routes = opts.routes ?? {};
  const server: Server = createServer((req, res) => {
    let body = "";
    req.on("data", (c: Buffer) => (body += c));
    req.on("end", () => {
      const key = `${req.method} ${(req.url ?? "").split("?")[0]}`;
      hits.push(key);
      auth.push(req.headers.authorization ?? null);
      const route = routes[key];
      void Promise.resolve(route ? route(req, body) : { status: 404, json: { detail: "not found" } }).then((out) => {
        if (out === "close") {
          res.destroy();
          return;
        }
        res.writeHead(out.status ?? 200, { "Content-Type": "application/json", Connection: "close" });
        res.end(JSON.stringify(out.json ?? {}));
      });
    });
  });
  server.on("upgrade", (req: IncomingMessage, sock: Socket) => {
    const url = req.url ?? "";
    const key = req.headers["sec-websocket-key"];
    if (!url.startsWith("/ws/events") || typeof key !== "string") {
      sock.end("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
      return;
    }
    const accept = createHash("sha1").update(key + GUID).digest("base64");
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const rec: ServerSocket = { url, token: new URL(url, "http://x").searchParams.get("token"), open: true };
    sockets.push(rec);
    const entry = { rec, sock };
    live.push(entry);
    let pending = Buffer.alloc(0);
    const gone = () => {
      rec.open = false;
      const i = live.indexOf(entry);
      if (i >= 0) live.splice(i, 1);
    };
    sock.on("data", (chunk: Buffer) => {
      pending = Buffer.concat([pending, chunk]);
      if (!hasClose(pending)) return;
      gone();
      sock.end(frame(0x8, Buffer.alloc(0)));
    });
    sock.on("close", gone);
    sock.on("error", gone);
  });
  await new Promise<void>((r) => server.listen(opts.port ?? 0, "127.0.0.1", () => r()));
  const port = (server.address() as AddressInfo).port;
  return {
    base: `http://127.0.0.1:${port}`,
    port,
    hits,
    auth,
    sockets,
    broadcast: (event, data = {}) => {
      const f = frame(0x1, Buffer.from(JSON.stringify({ event, data })));
      for (const { sock } of live) sock.write(f);
    },
    openCount: () => live.length,
    close: () =>
      new Promise<void>((resolve) => {
        for (const { sock } of live.splice(0)) sock.destroy();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

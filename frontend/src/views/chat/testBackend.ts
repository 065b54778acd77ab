/// <reference types="node" />
// A loopback backend for the chat tests: JSON routes and scripted event
// streams written in pieces with pauses, so the page reads real chunks.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

/** A piece of a scripted stream: raw text, or a pause in ms. */
export type Piece = string | number;
export type Answer = { status?: number; json?: unknown; text?: string; stream?: Piece[]; hold?: boolean };
export type Handler = (body: unknown, req: IncomingMessage) => Answer;

export interface Hit {
  method: string;
  path: string;
  body: unknown;
}

export interface Backend {
  base: string;
  hits: Hit[];
  routes: Record<string, Handler | Answer>;
  /** Ends every stream that is held open, after writing `tail` to it. */
  release(tail?: string): void;
  close(): Promise<void>;
}

export const sse = (ev: Record<string, unknown>) => `data: ${JSON.stringify(ev)}\n\n`;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function startBackend(routes: Record<string, Handler | Answer> = {}): Promise<Backend> {
  const hits: Hit[] = [];
  const held: ServerResponse[] = [];
  let server: Server;
  const b: Backend = {
    base: "",
    hits,
    routes,
    release: (tail) => held.splice(0).forEach((r) => r.end(tail)),
    close: () =>
      new Promise<void>((resolve) => {
        held.splice(0).forEach((r) => r.destroy());
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
  server = createServer((req, res) => {
    let raw = "";
    req.on("data", (c: Buffer) => (raw += c));
    req.on("end", async () => {
      const path = (req.url ?? "").split("?")[0];
      let body: unknown = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = raw;
      }
      hits.push({ method: req.method ?? "", path: req.url ?? "", body });
      const r = b.routes[`${req.method} ${path}`];
      const a: Answer = typeof r === "function" ? r(body, req) : (r ?? { status: 404, json: { detail: "not found" } });
      if (a.stream) {
        res.writeHead(a.status ?? 200, { "Content-Type": "text/event-stream" });
        for (const p of a.stream) {
          if (typeof p === "number") await sleep(p);
          else res.write(p);
          if (res.destroyed) return;
        }
        if (a.hold) held.push(res);
        else res.end();
        return;
      }
      const text = a.text ?? JSON.stringify(a.json ?? {});
      res.writeHead(a.status ?? 200, { "Content-Type": a.text !== undefined ? "text/plain" : "application/json" });
      res.end(text);
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  b.base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return b;
}

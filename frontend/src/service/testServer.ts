/// <reference types="node" />
// A loopback HTTP server for tests: routes by "METHOD /path", answers JSON.
import { createServer, request as httpRequest, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

/** An answer: JSON (`json`), or `text` as it is (an event stream), with its status. */
type RouteOut = { status?: number; json?: unknown; text?: string } | "close";
/** A route's answer; a promise answers when it settles (a slow server). */
export type Route = (req: IncomingMessage, body: string) => RouteOut | Promise<RouteOut>;

export interface TestServer {
  base: string;
  hits: string[];
  routes: Record<string, Route>;
  close(): Promise<void>;
}

/** A server on loopback `port` (a free one by default; a server stopped before can start again on its port). */
export async function startServer(routes: Record<string, Route> = {}, port = 0): Promise<TestServer> {
  const hits: string[] = [];
  let server: Server;
  const ts: TestServer = {
    base: "",
    hits,
    routes,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
  server = createServer((req: IncomingMessage, res: ServerResponse) => {
    let body = "";
    req.on("data", (c: Buffer) => (body += c));
    req.on("end", () => {
      const key = `${req.method} ${(req.url ?? "").split("?")[0]}`;
      hits.push(key);
      const route = ts.routes[key];
      void Promise.resolve(route ? route(req, body) : { status: 404, json: { detail: "not found" } }).then((out) => {
        if (out === "close") {
          res.end();
          void ts.close();
          return;
        }
        const text = out.text !== undefined;
        res.writeHead(out.status ?? 200, { "Content-Type": text ? "text/event-stream" : "application/json", Connection: "close" });
        res.end(text ? out.text : JSON.stringify(out.json ?? {}));
      });
    });
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve());
  });
  ts.base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return ts;
}

/** A base on which nothing listens: a port taken and released at once. */
export async function deadBase(): Promise<string> {
  const s = await startServer();
  await s.close();
  return s.base;
}

/**
 * fetch over Node's HTTP client, for pages whose loopback requests the program carries itself
 * (happy-dom's own fetch applies a web page's cross-origin rules).
 */
export function loopbackFetch(url: string | URL | Request, init: RequestInit = {}): Promise<Response> {
  return new Promise((resolve, reject) => {
    const headers = Object.fromEntries(new Headers(init.headers).entries());
    const req = httpRequest(String(url), { method: init.method ?? "GET", headers }, (res) => {
      let body = "";
      res.on("data", (c: Buffer) => (body += c));
      res.on("end", () => resolve(new Response(body, { status: res.statusCode ?? 0 })));
    });
    req.on("error", reject);
    req.end(typeof init.body === "string" ? init.body : undefined);
  });
}

/** The token a request carries in its Authorization header, or null. */
export const bearer = (req: IncomingMessage): string | null => (req.headers.authorization ?? "").replace(/^Bearer /, "") || null;

export interface LoginServer extends TestServer {
  name: string;
  /** The password its logins take. */
  password: string;
  /** Every request but the health, login and login-check routes: its path and the token it carried. */
  asked: Array<{ path: string; token: string | null }>;
  /** Every session so far ends: the tokens issued before are refused from now on. */
  endSessions(): void;
  /** The server stops wanting a password: it lets in any request and refuses every login. */
  passwordOff(): void;
  /** The server wants its password again: only a token it issued since is let in. */
  passwordOn(): void;
}

/**
 * A remote service that wants the password "pw-{name}": each login issues the next token
 * ("{name}-t1", ...), and a request is let in only with a token it issued since its sessions last
 * ended (`accepted`: tokens it let in before). Its login check answers as the real server does (a
 * page is let in without a password, "local", once the password is off). Every other path answers
 * `answers` (by "METHOD /path"), else {}, to a request it lets in, else 401; a path in `refused` is
 * refused whatever the token.
 */
export async function loginServer(
  name: string,
  o: { accepted?: string[]; refused?: string[]; answers?: Record<string, unknown> } = {},
): Promise<LoginServer> {
  const st = { password: `pw-${name}` as string | null, issued: 0, valid: new Set(o.accepted ?? []) };
  const asked: LoginServer["asked"] = [];
  const lets = (req: IncomingMessage) => !st.password || st.valid.has(bearer(req) ?? "");
  const routes: Record<string, Route> = {
    "GET /api/health": () => ({ json: { status: "ok", version: `${name}-1.0` } }),
    "GET /api/auth/check": (req) =>
      ({ json: st.password ? { authenticated: lets(req), password_user_set: true } : { authenticated: true, method: "local", password_user_set: true } }),
    "POST /api/auth/login": (_req, body) => {
      if (!st.password || new URLSearchParams(body).get("password") !== st.password) return { status: 401, json: { detail: "Invalid password" } };
      const token = `${name}-t${++st.issued}`;
      st.valid.add(token);
      return { json: { access_token: token } };
    },
  };
  const s = await startServer(
    new Proxy(routes, {
      get: (r, k: string) =>
        r[k] ??
        ((req: IncomingMessage) => {
          const path = k.split(" ")[1];
          asked.push({ path, token: bearer(req) });
          if (o.refused?.includes(path) || !lets(req)) return { status: 401, json: { detail: "Not authenticated" } };
          return { json: o.answers?.[k] ?? {} };
        }),
      has: () => true,
    }),
  );
  return Object.assign(s, {
    name,
    password: `pw-${name}`,
    asked,
    endSessions: () => st.valid.clear(),
    passwordOff: () => void (st.password = null),
    passwordOn: () => {
      st.password = `pw-${name}`;
      st.valid.clear();
    },
  });
}

import { afterEach, describe, expect, it, vi } from "vitest";
import { MemStorage } from "../testStorage";

type Call = { url: string; init: RequestInit };

async function load(win: Record<string, unknown>, answer: (c: Call, n: number) => Response | Promise<Response>) {
  vi.resetModules();
  const events: string[] = [];
  const storage = new MemStorage();
  const w = {
    location: { hostname: "example.org", origin: "https://example.org" },
    navigator: { userAgent: "X", maxTouchPoints: 0 },
    dispatchEvent: (e: Event) => events.push(e.type),
    ...win,
  };
  (globalThis as Record<string, unknown>).window = w;
  (globalThis as Record<string, unknown>).localStorage = storage;
  (globalThis as Record<string, unknown>).location = w.location;
  const calls: Call[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    const c = { url, init };
    calls.push(c);
    return answer(c, calls.length);
  });
  const api = await import("./index");
  await import("../store");
  const servers = await import("../../platform/servers");
  return { api, servers, calls, events, storage };
}

afterEach(() => {
  vi.unstubAllGlobals();
  for (const k of ["window", "localStorage", "location"]) delete (globalThis as Record<string, unknown>)[k];
});

const b64 = (o: unknown) => btoa(JSON.stringify(o)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const jwt = (exp: unknown) => `h.${b64({ exp })}.s`;
const json = (o: unknown, status = 200) => new Response(JSON.stringify(o), { status, headers: { "content-type": "application/json" } });

describe("token expiry", () => {
  const now = 1_700_000_000_000;
  const cases: Array<[string, string, boolean]> = [
    ["far future", jwt(now / 1000 + 7200), false],
    ["within the hour", jwt(now / 1000 + 100), true],
    ["exp not a number", jwt("soon"), true],
    ["no exp", `h.${b64({})}.s`, true],
    ["two parts", "a.b", true],
    ["bad payload", "a.!!!.c", true],
  ];
  it.each(cases)("%s", async (_n, token, want) => {
    const { api } = await load({}, () => json({}));
    expect(api.isTokenExpiringSoon(token, 3600, now)).toBe(want);
  });
});

describe("web page authentication", () => {
  it("two requests needing a refresh share one refresh call", async () => {
    const fresh = jwt(Date.now() / 1000 + 7200);
    const { api, calls } = await load({}, (c) => (c.url.endsWith("/api/auth/refresh") ? json({ access_token: fresh }) : json({ ok: 1 })));
    await Promise.all([api.authFetch("/api/a"), api.authFetch("/api/b")]);
    expect(calls.filter((c) => c.url.endsWith("/api/auth/refresh"))).toHaveLength(1);
    const auth = calls.filter((c) => !c.url.endsWith("/refresh")).map((c) => new Headers(c.init.headers).get("Authorization"));
    expect(auth).toEqual([`Bearer ${fresh}`, `Bearer ${fresh}`]);
  });

  it("a 401 on a streamed body is retried once with the second copy after a refresh", async () => {
    const old = jwt(Date.now() / 1000 + 7200);
    const fresh = jwt(Date.now() / 1000 + 9000);
    const bodies: string[] = [];
    const { api, storage, calls } = await load({}, async (c) => {
      if (c.url.endsWith("/api/auth/refresh")) return json({ access_token: fresh });
      bodies.push(await new Response(c.init.body as ReadableStream).text());
      return new Headers(c.init.headers).get("Authorization") === `Bearer ${old}` ? json({}, 401) : json({ ok: 1 });
    });
    storage.setItem("brivok_access_token", old);
    const body = new Response("payload").body!;
    const r = await api.authFetch("/api/upload", { method: "POST", body, duplex: "half" } as RequestInit);
    expect(r.status).toBe(200);
    expect(bodies).toEqual(["payload", "payload"]);
    expect(calls.map((c) => c.url)).toEqual(["/api/upload", "/api/auth/refresh", "/api/upload"]);
  });

  it("a failed refresh clears the token and announces the expiry", async () => {
    const { api, storage, events } = await load({}, () => json({}, 401));
    storage.setItem("brivok_access_token", "not-a-jwt");
    expect(await api.refreshAccessToken()).toBeNull();
    expect(storage.getItem("brivok_access_token")).toBeNull();
    expect(events).toEqual(["brivok-auth-expired"]);
  });

  it("the interceptor adds the token to the page's own origin only, never to another host with /api/", async () => {
    const { api, storage, calls } = await load({}, () => json({}));
    storage.setItem("brivok_access_token", "tok");
    api.installFetchInterceptor();
    await fetch("/x");
    await fetch("https://example.org/api/q");
    await fetch("https://other.org/api/y");
    await fetch("https://example.org.other.org/api/y");
    await fetch("https://other.org/z");
    await fetch("/w", { headers: { Authorization: "Bearer mine" } });
    expect(calls.map((c) => new Headers(c.init?.headers).get("Authorization"))).toEqual([
      "Bearer tok", "Bearer tok", null, null, null, "Bearer mine",
    ]);
  });
});

describe("token only to the backend's origin", () => {
  // Desktop in remote mode: the API base is the remote service; the page's own origin is the program's.
  const cases: Array<[string, string, boolean]> = [
    ["the API base itself", "http://10.0.0.5:18901/api/skills", true],
    ["another port of that host", "http://10.0.0.5:9999/api/skills", false],
    ["another host whose path has /api/", "https://evil.example/api/steal", false],
    ["a host that only begins like the base", "http://10.0.0.5.evil.example:18901/api/x", false],
    ["a relative URL (the program's own page)", "/api/x", false],
  ];
  it.each(cases)("%s: %s", async (_n, url, sent) => {
    const { api, storage, calls } = await load({ __BRIVOK__: {}, location: { hostname: "localhost", origin: "brivok://localhost" } }, () => json({}));
    api.changeConnection({ kind: "remote", address: "http://10.0.0.5:18901" });
    storage.setItem("brivok_access_token", "tok");
    api.installFetchInterceptor();
    await api.apiFetch(url).catch(() => {});
    await fetch(url);
    expect(calls.map((c) => new Headers(c.init?.headers).get("Authorization"))).toEqual(sent ? ["Bearer tok", "Bearer tok"] : [null, null]);
  });
});

describe("mobile shell", () => {
  it("a wrong password never refreshes; a 401 clears the token and expires the session", async () => {
    const { api, servers, storage, calls, events } = await load({ __BRIVOK_MOBILE__: {} }, (c) =>
      c.url.endsWith("/login") ? json({ detail: "Invalid password" }, 401) : json({}, 401),
    );
    servers.addServer("", "10.0.0.2:18901");
    const r = await api.login("wrong", "http://10.0.0.2:18901");
    expect(r).toEqual({ success: false, error: "Invalid password" });
    expect(calls[0].init.headers).toEqual({ "Content-Type": "application/x-www-form-urlencoded" });
    expect(calls[0].init.body).toBe("password=wrong");
    storage.setItem("brivok_access_token", "tok");
    // Logged in at last: the shell uses its saved server.
    api.changeConnection({ kind: "remote", address: "http://10.0.0.2:18901" });
    const resp = await api.authFetch("http://10.0.0.2:18901/api/x");
    expect(resp.status).toBe(401);
    expect(calls.some((c) => c.url.includes("/refresh"))).toBe(false);
    expect(storage.getItem("brivok_access_token")).toBeNull();
    expect(events).toEqual(["brivok-auth-expired"]);
  });

  it("login error texts: non-JSON and HTTP fallbacks", async () => {
    const { api } = await load({ __BRIVOK_MOBILE__: {} }, (_c, n) =>
      n === 1 ? new Response("<html>", { status: 502 }) : json({}, 429),
    );
    expect(await api.login("p")).toEqual({ success: false, error: "Login failed" });
    expect(await api.login("p")).toEqual({ success: false, error: "HTTP 429" });
  });
});

describe("saved servers", () => {
  it("normalising and the active server after removal", async () => {
    const { servers, storage } = await load({ __BRIVOK_MOBILE__: {} }, () => json({}));
    const cases: Array<[string, string]> = [
      ["192.168.1.100:18901/", "http://192.168.1.100:18901"],
      ["  HTTPS://host//  ", "HTTPS://host"],
      ["", ""],
    ];
    for (const [i, o] of cases) expect(servers.normalizeServerUrl(i)).toBe(o);
    const a = servers.addServer("", "10.0.0.1:18901/");
    expect(a.name).toBe("http://10.0.0.1:18901");
    const b = servers.addServer("B", "10.0.0.2");
    expect(servers.getActiveServerId()).toBe(b.id);
    servers.removeServer(b.id);
    expect(servers.getActiveServer()?.id).toBe(a.id);
    servers.removeServer(a.id);
    expect(storage.getItem("brivok_active_server")).toBeNull();
    storage.setItem("brivok_servers", "{broken");
    expect(servers.getServers()).toEqual([]);
  });
});

describe("request wrapper", () => {
  it("non-OK answers throw the status and up to 200 characters of the body", async () => {
    const long = "x".repeat(300);
    const { api } = await load({ __BRIVOK__: {} }, (_c, n) =>
      n === 1 ? new Response(long, { status: 500 }) : new Response("", { status: 404, statusText: "Not Found" }),
    );
    await expect(api.apiFetch("http://127.0.0.1:18901/api/a")).rejects.toThrow(`HTTP 500: ${"x".repeat(200)}`);
    await expect(api.apiFetch("http://127.0.0.1:18901/api/b")).rejects.toThrow(/^HTTP 404: Not Found$/);
  });

  it("adds a time-out signal unless the caller gives one; desktop local requests carry no token", async () => {
    const { api, calls, storage } = await load({ __BRIVOK__: {} }, () => json({}));
    storage.setItem("brivok_access_token", "tok");
    const own = new AbortController();
    await api.apiFetch("http://127.0.0.1:18901/api/a");
    await api.apiFetch("http://127.0.0.1:18901/api/b", { signal: own.signal });
    expect(calls[0].init.signal).toBeInstanceOf(AbortSignal);
    expect(calls[1].init.signal).toBe(own.signal);
    expect(new Headers(calls[0].init.headers).get("Authorization")).toBeNull();
    expect(api.withTokenQuery("/f?a=1")).toBe("/f?a=1");
  });

  it("resource links carry the token outside the desktop", async () => {
    const { api, storage } = await load({}, () => json({}));
    storage.setItem("brivok_access_token", "a b");
    expect(api.withTokenQuery("/f")).toBe("/f?token=a%20b");
    expect(api.withTokenQuery("/f?x=1")).toBe("/f?x=1&token=a%20b");
    expect(api.withTokenQuery("https://cdn.example/img.png")).toBe("https://cdn.example/img.png");
  });
});

describe("bases per mode", () => {
  it("httpApiBase", async () => {
    const { api } = await load({}, () => json({}));
    const cases: Array<[Parameters<typeof api.computeHttpApiBase>, string]> = [
      [["local", "http://10.0.0.5:18901", true, "x"], "http://127.0.0.1:18901"],
      [["remote", "http://10.0.0.5:18901", true, "x"], "http://10.0.0.5:18901"],
      [["remote", "", false, "https://example.org"], "https://example.org"],
      [["remote", "http://s:1", false, "https://example.org"], "http://s:1"],
    ];
    for (const [args, want] of cases) expect(api.computeHttpApiBase(...args)).toBe(want);
    expect(api.computeShouldUseHttpApi("local", false)).toBe(false);
    expect(api.computeShouldUseHttpApi("local", true)).toBe(true);
    expect(api.computeShouldUseHttpApi("remote", false)).toBe(true);
  });

  it("testConnection maps failures", async () => {
    const { api } = await load({}, (_c, n) => {
      if (n === 1) return json({ app_name: "Brivok", version: "1.0" });
      if (n === 2) return json({}, 503);
      if (n === 3) throw new DOMException("The operation timed out.", "TimeoutError");
      throw new TypeError("Failed to fetch");
    });
    expect(await api.testConnection("h:1")).toEqual({ ok: true, name: "Brivok", version: "1.0" });
    expect(await api.testConnection("h:1")).toEqual({ ok: false, error: "HTTP 503" });
    expect(await api.testConnection("h:1")).toEqual({ ok: false, error: "连接超时" });
    expect(await api.testConnection("h:1")).toEqual({ ok: false, error: "无法连接服务器" });
  });
});

describe("event socket", () => {
  it("reconnect delays double up to 30 s", async () => {
    const { api } = await load({}, () => json({}));
    expect([1, 2, 3, 4, 5, 6, 7, 120].map(api.reconnectDelay)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it("desktop local mode never opens a socket", async () => {
    const opened: string[] = [];
    vi.stubGlobal("WebSocket", class { constructor(u: string) { opened.push(u); } });
    const { api } = await load({ __BRIVOK__: {} }, () => json({}));
    const off = api.onWsEvent(() => {});
    off();
    expect(opened).toEqual([]);
  });

  it("web page: socket URL, ping answer, handler isolation", async () => {
    const sockets: Array<{ url: string; sent: string[]; onmessage?: (m: { data: string }) => void; close: () => void }> = [];
    vi.stubGlobal("WebSocket", class {
      url: string; sent: string[] = []; onmessage?: (m: { data: string }) => void; onclose?: () => void;
      constructor(u: string) { this.url = u; sockets.push(this as never); }
      send(s: string) { this.sent.push(s); }
      close() { this.onclose?.(); }
    });
    const { api, storage } = await load({}, () => json({}));
    storage.setItem("brivok_access_token", "t k");
    const got: unknown[] = [];
    const off1 = api.onWsEvent(() => { throw new Error("boom"); });
    const off2 = api.onWsEvent((e, d) => got.push([e, d]));
    expect(sockets.map((s) => s.url)).toEqual(["wss://example.org/ws/events?token=t%20k"]);
    sockets[0].onmessage!({ data: JSON.stringify({ event: "ping" }) });
    sockets[0].onmessage!({ data: "not json" });
    sockets[0].onmessage!({ data: JSON.stringify({ event: "chat:idle", data: { id: 1 } }) });
    expect(sockets[0].sent).toEqual(["ping"]);
    expect(got).toEqual([["chat:idle", { id: 1 }]]);
    off1();
    off2();
    expect(sockets).toHaveLength(1); // closed on request: no reconnect
  });
});

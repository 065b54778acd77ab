// The desktop's login token goes only to the remote server that issued it: after a session with A
// and a disconnect, connecting to B sends none of A's token; connected to A again, every request
// through the page's wrapper carries it.
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemStorage } from "../testStorage";

type Call = { url: string; auth: string | null };

const A = "http://127.0.0.2:18901";
const B = "http://127.0.0.3:18901";

async function desktopPage() {
  vi.resetModules();
  const w = {
    __BRIVOK__: {},
    location: { hostname: "brivok.localhost", origin: "brivok://localhost" },
    navigator: { userAgent: "X", maxTouchPoints: 0 },
    dispatchEvent: () => true,
  };
  (globalThis as Record<string, unknown>).window = w;
  (globalThis as Record<string, unknown>).localStorage = new MemStorage();
  (globalThis as Record<string, unknown>).location = w.location;
  const calls: Call[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    calls.push({ url, auth: new Headers(init.headers).get("Authorization") });
    if (url.endsWith("/api/auth/login")) return Response.json({ access_token: "token-of-A" });
    if (url.endsWith("/api/auth/check")) return Response.json({ authenticated: true, method: "password" });
    return Response.json({});
  });
  const api = await import("./index");
  // What the connect dialog (after its checks) and the top bar's disconnect do to the connection.
  const connect = (base: string) => void api.changeConnection({ kind: "remote", address: base });
  const disconnect = () => void api.changeConnection({ kind: "none" });
  return { api, calls, connect, disconnect };
}

afterEach(() => {
  vi.unstubAllGlobals();
  for (const k of ["window", "localStorage", "location"]) delete (globalThis as Record<string, unknown>)[k];
});

describe("a login token goes only to the server that issued it", () => {
  it("after a session with A and a disconnect, B's auth check and requests carry none of A's token", async () => {
    const { api, calls, connect, disconnect } = await desktopPage();
    expect((await api.login("pw", A)).success).toBe(true);
    connect(A);
    disconnect();
    calls.length = 0;
    expect(await api.checkAuth(B)).toBe(true);
    connect(B);
    await api.backendRequest(`${B}/api/skills`);
    expect(calls.map((c) => c.url)).toEqual([`${B}/api/auth/check`, `${B}/api/skills`]);
    expect(calls.map((c) => c.auth)).toEqual([null, null]);
    expect(api.getAccessToken()).toBeNull();
  });

  it("connected to A again, its auth check and every request through the wrapper carry A's token", async () => {
    const { api, calls, connect, disconnect } = await desktopPage();
    await api.login("pw", A);
    disconnect();
    calls.length = 0;
    expect(await api.checkAuth(A)).toBe(true);
    connect(A);
    await api.backendRequest(`${A}/api/config/save-endpoint`, { method: "POST", body: "{}" });
    await api.apiFetch(`${A}/api/config/endpoint/x`, { method: "DELETE" });
    expect(calls.map((c) => c.auth)).toEqual(["Bearer token-of-A", "Bearer token-of-A", "Bearer token-of-A"]);
  });
});

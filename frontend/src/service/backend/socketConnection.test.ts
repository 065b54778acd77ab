// The desktop page's event socket across connections, against real loopback socket servers:
// none in local mode, the connected remote's own socket with that remote's token only, and no
// event of a server the page has left.
import { afterEach, describe, expect, it, vi } from "vitest";
import { Window } from "happy-dom";
import { MemStorage } from "../testStorage";
import { startSocketServer, type SocketServer } from "../testSocketServer";
import { until } from "../testWait";


let servers: SocketServer[] = [];
let browser: Window | null = null;

async function desktopPage() {
  vi.resetModules();
  const storage = new MemStorage();
  const w = {
    __BRIVOK__: {},
    location: { hostname: "tauri.localhost", origin: "http://tauri.localhost" },
    navigator: { userAgent: "X", maxTouchPoints: 0 },
    dispatchEvent: () => true,
  };
  (globalThis as Record<string, unknown>).window = w;
  (globalThis as Record<string, unknown>).localStorage = storage;
  (globalThis as Record<string, unknown>).location = w.location;
  browser = new Window();
  vi.stubGlobal("WebSocket", browser.WebSocket);
  const api = await import("./index");
  // What the connect dialog (after its checks) and the top bar's disconnect do to the page's connection.
  const connect = (base: string) => void api.changeConnection({ kind: "remote", address: base });
  const disconnect = () => void api.changeConnection({ kind: "none" });
  return { api, connect, disconnect };
}

afterEach(async () => {
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
  await browser?.happyDOM.close();
  browser = null;
  vi.unstubAllGlobals();
  for (const k of ["window", "localStorage", "location"]) delete (globalThis as Record<string, unknown>)[k];
});

describe("the event socket follows the connection", () => {
  it("local → A → none → B: only the connected remote's socket, token and events", async () => {
    const a = await startSocketServer();
    const b = await startSocketServer();
    servers = [a, b];
    const { api, connect, disconnect } = await desktopPage();
    const got: string[] = [];
    // Registered in local mode (the application root), and while connected to A (a view that stays).
    const offRoot = api.onWsEvent((e, d) => got.push(`root ${e} ${(d as { from?: string }).from}`));

    api.setAccessToken("token-of-a", a.base);
    connect(a.base);
    await until("A's socket", () => a.openCount() === 1);
    expect(a.sockets[0].url).toBe("/ws/events?token=token-of-a");
    const offView = api.onWsEvent((e, d) => got.push(`view ${e} ${(d as { from?: string }).from}`));
    a.broadcast("chat:idle", { from: "A" });
    await until("A's event", () => got.length === 2);
    expect(got).toEqual(["root chat:idle A", "view chat:idle A"]);

    disconnect();
    await until("A's socket closed", () => a.openCount() === 0);
    expect(a.sockets).toHaveLength(1);
    expect(b.sockets).toHaveLength(0);

    connect(b.base);
    await until("B's socket", () => b.openCount() === 1);
    // A's token never goes to B.
    expect(b.sockets.map((s) => s.token)).toEqual([null]);
    expect(a.sockets).toHaveLength(1);
    expect(a.openCount()).toBe(0);
    a.broadcast("im:new_message", { from: "A" });
    b.broadcast("chat:busy", { from: "B" });
    await until("B's event", () => got.length === 4);
    expect(got.slice(2)).toEqual(["root chat:busy B", "view chat:busy B"]);

    offView();
    offRoot();
    await until("B's socket closed", () => b.openCount() === 0);
  });

  it("a switch between two remotes closes the first socket before the second delivers anything", async () => {
    const a = await startSocketServer();
    const b = await startSocketServer();
    servers = [a, b];
    const { api, connect } = await desktopPage();
    const got: string[] = [];
    connect(a.base);
    // A view that registers while connected to A and stays across the switch.
    const off = api.onWsEvent((e, d) => got.push(`${e} ${(d as { from?: string }).from}`));
    await until("A's socket", () => a.openCount() === 1);
    connect(b.base);
    await until("B's socket", () => b.openCount() === 1);
    await until("A's socket closed", () => a.openCount() === 0);
    a.broadcast("chat:idle", { from: "A" });
    b.broadcast("chat:idle", { from: "B" });
    await until("B's event", () => got.length > 0);
    expect(got).toEqual(["chat:idle B"]);
    expect([a.sockets.length, b.sockets.length]).toEqual([1, 1]);
    off();
  });
});

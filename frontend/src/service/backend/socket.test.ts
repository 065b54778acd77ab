// The event socket's lifecycle on the web page, with a fake socket that closes like a real one:
// its `onclose` comes later, from the event loop, not inside `close()`.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Each case loads the socket module afresh (slow on a loaded machine).
vi.setConfig({ testTimeout: 30000 });

class FakeSocket {
  static all: FakeSocket[] = [];
  url: string;
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((m: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(url: string) {
    this.url = url;
    FakeSocket.all.push(this);
    setTimeout(() => !this.closed && this.onopen?.(), 0);
  }
  send() {}
  close() {
    if (this.closed) return;
    this.closed = true;
    setTimeout(() => this.onclose?.(), 5);
  }
  /** What the server sends to every socket still open. */
  static broadcast(event: string) {
    for (const s of FakeSocket.all) if (!s.closed) s.onmessage?.({ data: JSON.stringify({ event, data: {} }) });
  }
  static open() {
    return FakeSocket.all.filter((s) => !s.closed);
  }
}

async function webPage() {
  vi.resetModules();
  const w = {
    location: { hostname: "example.org", origin: "https://example.org" },
    navigator: { userAgent: "X", maxTouchPoints: 0 },
    dispatchEvent: () => true,
  };
  (globalThis as Record<string, unknown>).window = w;
  (globalThis as Record<string, unknown>).location = w.location;
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.stubGlobal("fetch", () => Promise.reject(new TypeError("no network in this test")));
  const connection = await import("./connection");
  return Object.assign(await import("./socket"), {
    // What the login gate does to the connection: the page's own server once logged in, none before and after.
    logIn: () => void connection.changeConnection({ kind: "remote", address: "" }),
    logOut: () => void connection.changeConnection({ kind: "none" }),
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  for (const k of ["window", "location"]) delete (globalThis as Record<string, unknown>)[k];
});

describe("event socket", () => {
  it("a re-subscribe right after the last unsubscribe leaves one socket, and each event is handled once", async () => {
    const ws = await webPage();
    const got: string[] = [];
    const off = ws.onWsEvent((e) => got.push(`old ${e}`));
    await vi.advanceTimersByTimeAsync(10);
    // A view's effect re-runs (a new login, another server): the old handler goes, a new one comes at once.
    off();
    const off2 = ws.onWsEvent((e) => got.push(`new ${e}`));
    await vi.advanceTimersByTimeAsync(70_000); // the old socket's close and any reconnect timers
    expect(FakeSocket.open()).toHaveLength(1);
    expect(FakeSocket.all).toHaveLength(2);
    FakeSocket.broadcast("chat:idle");
    expect(got).toEqual(["new chat:idle"]);
    expect(ws.isWsConnected()).toBe(true);
    off2();
  });

  it("reconnectWsNow replaces the socket; the old one's late close starts nothing", async () => {
    const ws = await webPage();
    const got: string[] = [];
    const off = ws.onWsEvent((e) => got.push(e));
    await vi.advanceTimersByTimeAsync(10);
    ws.reconnectWsNow();
    await vi.advanceTimersByTimeAsync(70_000);
    expect(FakeSocket.open()).toHaveLength(1);
    FakeSocket.broadcast("skills:changed");
    expect(got).toEqual(["skills:changed"]);
    off();
  });

  it("an unintended close still reconnects", async () => {
    const ws = await webPage();
    const off = ws.onWsEvent(() => {});
    await vi.advanceTimersByTimeAsync(10);
    FakeSocket.all[0].close(); // the server went away
    await vi.advanceTimersByTimeAsync(1_100);
    expect(FakeSocket.all).toHaveLength(2);
    expect(FakeSocket.open()).toHaveLength(1);
    off();
  });

  it("the web page opens /ws/events only once logged in, and closes it at log-out", async () => {
    const ws = await webPage();
    ws.logOut(); // the login screen: no service in use
    const off = ws.onWsEvent(() => {});
    await vi.advanceTimersByTimeAsync(70_000);
    expect(FakeSocket.all).toHaveLength(0);
    ws.logIn();
    await vi.advanceTimersByTimeAsync(0);
    expect(FakeSocket.all.map((s) => s.url)).toEqual(["wss://example.org/ws/events"]);
    ws.logOut();
    await vi.advanceTimersByTimeAsync(70_000);
    expect(FakeSocket.open()).toHaveLength(0);
    expect(FakeSocket.all).toHaveLength(1);
    off();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A stand-in for the program's bridge: records calls and answers them.
function fakeBridge(answer: (name: string, args: unknown) => Promise<unknown>) {
  const calls: Array<[string, unknown]> = [];
  const channels = new Map<number, (m: unknown) => void>();
  let next = 1;
  const bridge = {
    windowLabel: "main",
    invoke: (name: string, args: unknown) => {
      calls.push([name, JSON.parse(JSON.stringify(args ?? {}))]);
      return answer(name, args);
    },
    registerChannel: (h: (m: unknown) => void) => {
      const id = next++;
      channels.set(id, h);
      return id;
    },
    unregisterChannel: (id: number) => channels.delete(id),
    events: new Map<string, Set<(p: unknown) => void>>(),
  };
  return { bridge, calls, channels };
}

async function loadPlatform(win: Record<string, unknown> | undefined) {
  vi.resetModules();
  (globalThis as { window?: unknown }).window = win;
  return await import("./index");
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("web mode", () => {
  it("flags and degraded operations", async () => {
    const p = await loadPlatform({ location: { hostname: "localhost" }, navigator: { userAgent: "X", maxTouchPoints: 0 } });
    expect(p.IS_DESKTOP).toBe(false);
    expect(p.IS_WEB).toBe(true);
    expect(p.IS_LOCAL_WEB).toBe(true);
    await expect(p.invoke("get_platform_info")).rejects.toThrow(/not available in web mode/);
    const off = await p.listen("x", () => {});
    expect(typeof off).toBe("function");
    await expect(p.readFileBase64("/tmp/a.png")).rejects.toThrow();
    expect(p.getAssetUrl("/tmp/a.png")).toBeNull();
  });

  it("mobile browser detection", async () => {
    const p = await loadPlatform({ location: { hostname: "example.org" }, navigator: { userAgent: "Mozilla (iPhone)", maxTouchPoints: 5 } });
    expect(p.IS_MOBILE_BROWSER).toBe(true);
    expect(p.IS_LOCAL_WEB).toBe(false);
  });
});

describe("desktop mode", () => {
  let fake: ReturnType<typeof fakeBridge>;
  beforeEach(() => {
    fake = fakeBridge(async (name) => {
      if (name === "boom") throw "backend said no: 端口被占用";
      return null;
    });
  });

  it("a command's error text reaches the caller unchanged", async () => {
    const p = await loadPlatform({ __BRIVOK__: fake.bridge });
    expect(p.IS_DESKTOP).toBe(true);
    // @ts-expect-error: a name outside the command table does not type-check
    await expect(p.invoke("boom")).rejects.toBe("backend said no: 端口被占用");
  });

  it("listen subscribes once per event and unsubscribes with the last handler", async () => {
    const p = await loadPlatform({ __BRIVOK__: fake.bridge });
    const seen: unknown[] = [];
    const off1 = await p.listen("pip_install_event", (x) => seen.push(["a", x]));
    const off2 = await p.listen("pip_install_event", (x) => seen.push(["b", x]));
    expect(fake.calls.filter(([n]) => n === "event:listen")).toHaveLength(1);
    fake.bridge.events.get("pip_install_event")!.forEach((h) => h({ percent: 5 }));
    expect(seen).toEqual([["a", { percent: 5 }], ["b", { percent: 5 }]]);
    off1();
    expect(fake.calls.filter(([n]) => n === "event:unlisten")).toHaveLength(0);
    off2();
    off2();
    expect(fake.calls.filter(([n]) => n === "event:unlisten")).toEqual([["event:unlisten", { event: "pip_install_event" }]]);
  });

  it("a channel travels as its id and receives messages", async () => {
    const p = await loadPlatform({ __BRIVOK__: fake.bridge });
    const got: unknown[] = [];
    const ch = new p.Channel((m) => got.push(m));
    await p.invoke("backend_fetch", { onEvent: ch, url: "http://127.0.0.1:18901/api/health" });
    expect(fake.calls[0][1]).toEqual({ onEvent: { __brivokChannel: ch.id }, url: "http://127.0.0.1:18901/api/health" });
    fake.channels.get(ch.id)!({ event: "done" });
    expect(got).toEqual([{ event: "done" }]);
  });

  it("asset URLs encode the path", async () => {
    const p = await loadPlatform({ __BRIVOK__: fake.bridge });
    expect(p.getAssetUrl("")).toBeNull();
    expect(p.getAssetUrl("/home/u/my pic#1.png")).toBe("asset://localhost/home/u/my%20pic%231.png");
  });

  it("openPopupWindow focuses an existing window instead of creating it, and moves it to the asked-for place", async () => {
    fake = fakeBridge(async (name) => (name === "window:get_all_windows" ? ["main", "org-editor-popup"] : null));
    const p = await loadPlatform({ __BRIVOK__: fake.bridge });
    await p.openPopupWindow("brivok://localhost/#/org-editor?org=o1", "org-editor-popup", { width: 1400, height: 900 });
    expect(fake.calls.map(([n]) => n)).toEqual(["window:get_all_windows", "window:set_focus", "event:emit_to"]);
    expect(fake.calls[2][1]).toEqual({ target: "org-editor-popup", event: "brivok-navigate", payload: { hash: "#/org-editor?org=o1" } });
  });
});

describe("typed command table", () => {
  it("a misspelt command name or argument fails the type check", () => {
    // Only compiled, never run: `tsc --noEmit` fails when an expected error is missing.
    const calls = (p: typeof import("./index")) => {
      // @ts-expect-error: no such command
      void p.invoke("brivok_service_strat", { venvDir: "/v", workspaceId: "w" });
      // @ts-expect-error: misspelt argument name
      void p.invoke("brivok_service_start", { venvDir: "/v", workspaceID: "w" });
      // @ts-expect-error: a required argument is missing
      void p.invoke("workspace_read_file", { workspaceId: "w" });
      void p.invoke("brivok_service_start", { venvDir: "/v", workspaceId: "w" });
    };
    expect(typeof calls).toBe("function");
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent, UpdateProgress } from "./updater";

async function loadPlatform(win: Record<string, unknown> | undefined) {
  vi.resetModules();
  (globalThis as { window?: unknown }).window = win;
  return await import("./index");
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

// A bridge whose updater answers `check` and streams `events` on the call's channel before answering.
function updaterBridge(check: () => Promise<unknown>, events: DownloadEvent[], install: () => Promise<unknown>) {
  const channels = new Map<number, (m: unknown) => void>();
  const calls: Array<[string, unknown]> = [];
  let next = 1;
  return {
    calls,
    channels,
    bridge: {
      windowLabel: "main",
      events: new Map(),
      registerChannel: (h: (m: unknown) => void) => {
        channels.set(next, h);
        return next++;
      },
      unregisterChannel: (id: number) => channels.delete(id),
      invoke: async (name: string, args: Record<string, unknown>) => {
        calls.push([name, JSON.parse(JSON.stringify(args ?? {}))]);
        if (name === "updater:check") return check();
        if (name === "updater:download_and_install") {
          const id = (JSON.parse(JSON.stringify(args.onEvent)) as { __brivokChannel: number }).__brivokChannel;
          for (const ev of events) channels.get(id)?.(ev);
          return install();
        }
        throw `Command ${name} not allowed by ACL`;
      },
    },
  };
}

const EVENTS: DownloadEvent[] = [
  { event: "Started", data: { contentLength: 1000 } },
  { event: "Progress", data: { chunkLength: 300 } },
  { event: "Progress", data: { chunkLength: 304 } },
  { event: "Progress", data: { chunkLength: 396 } },
  { event: "Finished" },
];

describe("checkForUpdate", () => {
  it("answers the update and streams its download events", async () => {
    const fake = updaterBridge(
      async () => ({ version: "1.27.0", currentVersion: "1.26.8", notes: "n", date: null }),
      EVENTS,
      async () => null,
    );
    const p = await loadPlatform({ __BRIVOK__: fake.bridge });
    const u = await p.checkForUpdate();
    expect(u).toMatchObject({ version: "1.27.0", currentVersion: "1.26.8", notes: "n", date: null });
    const seen: DownloadEvent[] = [];
    await u!.downloadAndInstall((ev) => seen.push(ev));
    expect(seen).toEqual(EVENTS);
    expect(fake.calls[1]).toEqual(["updater:download_and_install", { onEvent: { __brivokChannel: 1 } }]);
    expect(fake.channels.size).toBe(0); // closed after the call
  });

  it("answers null for no update, on any failure and outside the desktop", async () => {
    for (const check of [async () => null, async () => Promise.reject("update check failed: 404")]) {
      const p = await loadPlatform({ __BRIVOK__: updaterBridge(check, [], async () => null).bridge });
      expect(await p.checkForUpdate()).toBeNull();
    }
    const web = await loadPlatform({ location: { hostname: "example.org" } });
    expect(await web.checkForUpdate()).toBeNull();
  });

  it("a refused install rejects with the program's text and still closes the channel", async () => {
    const fake = updaterBridge(
      async () => ({ version: "1.27.0", currentVersion: "1.26.8", notes: null, date: null }),
      [],
      async () => Promise.reject("updates cannot be verified: no public key is configured"),
    );
    const p = await loadPlatform({ __BRIVOK__: fake.bridge });
    const u = await p.checkForUpdate();
    await expect(u!.downloadAndInstall()).rejects.toMatch(/no public key/);
    expect(fake.channels.size).toBe(0);
  });
});

describe("download-and-install progress", () => {
  const run = async (events: DownloadEvent[], fail?: unknown) => {
    const { runDownloadAndInstall } = await import("./updater");
    const states: UpdateProgress[] = [];
    const last = await runDownloadAndInstall(
      {
        downloadAndInstall: async (on) => {
          events.forEach((e) => on?.(e));
          if (fail !== undefined) throw fail;
        },
      },
      (s) => states.push(s),
    );
    return { states, last };
  };

  it("percent follows the chunks of the announced total, then installing and done", async () => {
    const { states } = await run(EVENTS);
    expect(states.map((s) => [s.status, s.percent])).toEqual([
      ["downloading", 0],
      ["downloading", 0],
      ["downloading", 30],
      ["downloading", 60],
      ["downloading", 100],
      ["installing", 100],
      ["done", 100],
    ]);
  });

  it("percent stays 0 without a total; a failure carries its text", async () => {
    const { states } = await run([
      { event: "Started", data: { contentLength: null } },
      { event: "Progress", data: { chunkLength: 10 } },
    ]);
    expect(states.every((s) => s.percent === 0)).toBe(true);
    const bad = await run([], "the update's signature does not verify");
    expect(bad.last).toMatchObject({ status: "error", error: "the update's signature does not verify" });
    const err = await run([], new Error("boom"));
    expect(err.last.error).toBe("boom");
  });
});

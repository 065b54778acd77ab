import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LocalFetchModule } from "./localFetchGate";

const pageFetch = vi.fn(async (input: RequestInfo | URL) => new Response(`web view: ${String(input)}`));

// An override shaped like the real one: loopback requests are answered by it,
// the rest go to the fetch that was in place when it was installed.
const overrideModule: LocalFetchModule = {
  installLocalFetchOverride() {
    const previous = globalThis.fetch;
    globalThis.fetch = ((input: RequestInfo | URL, init?: RequestInit) =>
      String(input).startsWith("http://127.0.0.1")
        ? Promise.resolve(new Response(`override: ${String(input)}`))
        : previous(input, init)) as typeof fetch;
  },
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function gate(desktop: boolean) {
  vi.resetModules();
  (globalThis as { window?: unknown }).window = desktop ? { __BRIVOK__: {} } : {};
  globalThis.fetch = pageFetch as unknown as typeof fetch;
  return (await import("./localFetchGate")).loadLocalFetchOverride;
}

const realFetch = globalThis.fetch;
beforeEach(() => pageFetch.mockClear());
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  globalThis.fetch = realFetch;
});

describe("loading the loopback fetch override", () => {
  it("holds requests made before the override arrives, then sends them through it", async () => {
    const load = await gate(true);
    const chunk = deferred<LocalFetchModule>();
    const installed = load(() => chunk.promise);
    const early = fetch("http://127.0.0.1:18901/api/health");
    const other = fetch("https://example.org/a");
    await Promise.resolve();
    expect(pageFetch).not.toHaveBeenCalled();
    chunk.resolve(overrideModule);
    await installed;
    expect(await (await early).text()).toBe("override: http://127.0.0.1:18901/api/health");
    expect(await (await other).text()).toBe("web view: https://example.org/a");
    expect(await (await fetch("http://127.0.0.1:18901/x")).text()).toBe("override: http://127.0.0.1:18901/x");
    expect(pageFetch).toHaveBeenCalledTimes(1);
  });

  it("a chunk that fails to load lets held and later requests go to the page's fetch", async () => {
    const load = await gate(true);
    const chunk = deferred<LocalFetchModule>();
    const installed = load(() => chunk.promise);
    const early = fetch("http://127.0.0.1:18901/api/health");
    chunk.reject(new TypeError("Importing a module script failed."));
    await installed;
    expect(await (await early).text()).toBe("web view: http://127.0.0.1:18901/api/health");
    expect(globalThis.fetch).toBe(pageFetch);
  });

  it("a wrapper put around the waiting fetch stays and reaches the override", async () => {
    const load = await gate(true);
    const chunk = deferred<LocalFetchModule>();
    const installed = load(() => chunk.promise);
    const inner = globalThis.fetch;
    const wrapper = ((input: RequestInfo | URL, init?: RequestInit) =>
      inner(input, { ...init, headers: { "X-Wrapped": "1" } })) as typeof fetch;
    globalThis.fetch = wrapper;
    const early = fetch("http://127.0.0.1:18901/early");
    chunk.resolve(overrideModule);
    await installed;
    expect(globalThis.fetch).toBe(wrapper);
    expect(await (await early).text()).toBe("override: http://127.0.0.1:18901/early");
    expect(await (await fetch("https://example.org/b")).text()).toBe("web view: https://example.org/b");
    expect(pageFetch).toHaveBeenCalledWith("https://example.org/b", { headers: { "X-Wrapped": "1" } });
  });

  it("outside the desktop nothing is loaded and fetch is left alone", async () => {
    const load = await gate(false);
    const chunk = vi.fn(async () => overrideModule);
    await load(chunk);
    expect(chunk).not.toHaveBeenCalled();
    expect(globalThis.fetch).toBe(pageFetch);
  });
});

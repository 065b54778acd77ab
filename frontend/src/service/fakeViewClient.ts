// A fake ViewClient for view logic tests.
import { withQuery, type RequestOpts, type ViewClient } from "./viewClient";

/** A fake client for tests: `routes` maps "METHOD /path" (query included) to an answer or a thrower. */
export interface FakeCall {
  method: string;
  path: string;
  body?: unknown;
  timeoutMs?: number;
}
export type FakeAnswer = unknown | ((call: FakeCall) => unknown);
export function fakeClient(routes: Record<string, FakeAnswer>): ViewClient & { calls: FakeCall[] } {
  const calls: FakeCall[] = [];
  const run = async (method: string, path: string, body: unknown, opts?: RequestOpts) => {
    const full = withQuery(path, opts?.query);
    const call: FakeCall = { method, path: full, ...(body !== undefined ? { body } : {}), ...(opts?.timeoutMs ? { timeoutMs: opts.timeoutMs } : {}) };
    calls.push(call);
    const key = `${method} ${full}`;
    const hit = key in routes ? routes[key] : `${method} ${path}` in routes ? routes[`${method} ${path}`] : undefined;
    if (hit === undefined) throw new Error(`HTTP 404: ${key}`);
    const v = typeof hit === "function" ? (hit as (c: FakeCall) => unknown)(call) : hit;
    if (v instanceof Error) throw v;
    return (await v) as never;
  };
  return {
    calls,
    get: (p, o) => run("GET", p, undefined, o),
    post: (p, b, o) => run("POST", p, b ?? {}, o),
    put: (p, b, o) => run("PUT", p, b ?? {}, o),
    del: (p, o) => run("DELETE", p, undefined, o),
    raw: async (p, init, o) => {
      await run(init.method ?? "GET", p, init.body ? JSON.parse(String(init.body)) : undefined, o);
      return new Response("");
    },
  };
}

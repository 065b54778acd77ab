// A service controller on loopback test servers, with the program's commands answered by a table.
import { afterEach } from "vitest";
import { ServiceController, type Notifier, type WorkspaceView } from "./index";
import type { ServiceDeps, Timers } from "./controller";
import { startServer, type TestServer } from "../testServer";

// The program cannot run inside Vitest: its commands are answered by this table.
type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** A notifier that records every toast as "kind:text". */
export function recordingNotifier(): { toasts: string[]; notify: Notifier } {
  const toasts: string[] = [];
  let n = 0;
  const notify: Notifier = {
    loading: (t) => {
      toasts.push(`loading:${t}`);
      return String(++n);
    },
    success: (t) => void toasts.push(`success:${t}`),
    error: (t) => void toasts.push(`error:${t}`),
    dismiss: () => {},
  };
  return { toasts, notify };
}

export function harness(opts: {
  answers?: Record<string, Answer>;
  isDesktop?: boolean;
  base: string;
  ws?: Partial<WorkspaceView>;
  timers?: Timers;
  /** In place of a real request (a fetch whose body aborting does not end, like the program's). */
  send?: ServiceDeps["send"];
}) {
  const log: string[] = [];
  let clock = 0;
  const { toasts, notify } = recordingNotifier();
  const answers = opts.answers ?? {};
  const ws: WorkspaceView = {
    currentWorkspaceId: "default",
    workspaceIds: ["default"],
    venvDir: "/root/.brivok/venv",
    platformLoaded: true,
    desktopVersion: "1.26.8",
    ...opts.ws,
  };
  const ctl = new ServiceController(
    {
      isDesktop: opts.isDesktop ?? true,
      invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
        log.push(Object.keys(args).length ? `${name} ${JSON.stringify(args)}` : name);
        if (!(name in answers)) throw `command ${name} is not available in this build`;
        const a = answers[name];
        const v = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
        if (v instanceof Error) throw v.message;
        return v as T;
      },
      send: opts.send ?? ((url, { timeoutMs, ...init } = {}) => fetch(url, { ...init, signal: init.signal ?? AbortSignal.timeout(timeoutMs ?? 10000) })),
      sleep: async (ms) => {
        clock += ms;
      },
      now: () => clock,
      notify,
      relaunch: async () => void log.push("relaunch"),
      origin: "http://page.invalid",
      timers: opts.timers,
    },
    undefined,
    () => ws,
  );
  ctl.localBase = opts.base;
  ctl.joinLocal();
  return { ctl, log, toasts };
}

let servers: TestServer[] = [];
export async function server(routes: Parameters<typeof startServer>[0]) {
  const s = await startServer(routes);
  servers.push(s);
  return s;
}
afterEach(async () => {
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
});

export const running = { running: true, pid: 4242, pidFile: "/r/run/brivok-default.pid" };
export const stopped = { running: false, pid: null, pidFile: "/r/run/brivok-default.pid" };

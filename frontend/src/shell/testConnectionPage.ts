// For tests of the connection flow: the page's modules loaded afresh, as the window loads them,
// with a service controller and an env manager wired as the root wires them. The caller sets up
// the window (the program's bridge, fetch) first: the modules read it as they load.
import { afterEach, vi } from "vitest";
import type { TestServer } from "../service/testServer";

/**
 * Resets the page after each test of the connection flow: what the test started (its list, run last
 * first), the stubbed globals, storage, the document and the program's bridge. Answers that list.
 */
export function cleanupsAfterEach(): Array<() => unknown> {
  const cleanups: Array<() => unknown> = [];
  afterEach(async () => {
    for (const c of cleanups.splice(0).reverse()) await c();
    vi.unstubAllGlobals();
    localStorage.clear();
    document.body.innerHTML = "";
    delete (window as unknown as Record<string, unknown>).__BRIVOK__;
  });
  return cleanups;
}

/** An answer held until the test lets it go. */
export function holdable() {
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  return { gate, release };
}

/**
 * Wraps the controller's operations `ops` so that a case can wait for what the page runs on its own
 * (a move's refresh, its endpoint check): the answer waits until every run of them has ended, and
 * `onRun` hears of each run as it starts.
 */
export function trackRuns<C extends object>(ctl: C, ops: ReadonlyArray<keyof C & string>, onRun?: (op: string) => void): () => Promise<void> {
  const running: Array<Promise<unknown>> = [];
  for (const op of ops) {
    const run = (ctl[op] as (...a: unknown[]) => Promise<unknown>).bind(ctl);
    (ctl as unknown as Record<string, unknown>)[op] = (...a: unknown[]) => {
      onRun?.(op);
      const pr = run(...a);
      running.push(pr.catch(() => {}));
      return pr;
    };
  }
  return async () => {
    while (running.length) await Promise.all(running.splice(0));
  };
}

export interface ConnectionPageOptions {
  desktop: boolean;
  /** The local backend's stand-in. */
  local: TestServer;
  /** Receives the controller's success and error toasts. */
  toasts?: string[];
  /** Answers of the program's commands beside the defaults (each one named is answered so). */
  answers?: Record<string, unknown>;
}

export async function loadConnectionPage(o: ConnectionPageOptions) {
  vi.resetModules();
  const React = await import("react");
  const { createRoot } = await import("react-dom/client");
  const backend = await import("../service/backend");
  const store = await import("../service/store");
  const { ServiceController } = await import("../service/control");
  const { EnvManager } = await import("../service/envManager");
  const { useConnectionFlow } = await import("./useConnection");

  const answers: Record<string, unknown> = {
    autostart_is_enabled: false,
    get_auto_update: false,
    set_tray_backend_status: null,
    brivok_check_pid_alive: false,
    brivok_list_processes: [],
    brivok_service_status: { running: false, pid: null, pidFile: "" },
    ...o.answers,
  };
  // The program's commands cannot run here: a table answers them.
  const invoke = (async (name: string) => {
    if (name in answers) return answers[name];
    throw `command ${name} is not available in this build`;
  }) as never;
  const toast = (x: string) => void o.toasts?.push(x);
  const ctl = new ServiceController(
    {
      isDesktop: o.desktop,
      invoke,
      send: backend.backendRequest,
      sleep: async () => {},
      now: () => Date.now(),
      notify: { loading: () => "1", success: toast, error: toast, dismiss: () => {} },
      relaunch: async () => {},
      origin: location.origin,
    },
    store.appStore,
  );
  ctl.localBase = o.local.base;
  store.appStore.set({ currentWorkspaceId: "default" });
  const env = new EnvManager({ isDesktop: o.desktop, invoke, send: backend.backendRequest, warn: () => {}, warnToast: () => {} }, store.appStore, () => ({
    workspaceId: "default",
    shouldUseHttpApi: ctl.shouldUseHttpApi(),
    httpApiBase: ctl.httpApiBase(),
    dataMode: "local",
  }));
  /** Renders `component` into a container of its own; `cleanups` unmounts it after the test. */
  const mount = (component: () => unknown, cleanups: Array<() => unknown>) => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    root.render(React.createElement(component as () => null));
    cleanups.push(() => root.unmount());
  };
  return { React, createRoot, backend, store, ctl, env, useConnectionFlow, mount };
}

// Binds the service controller to React: one controller per root, the heartbeat
// timer rebuilt on workspace, mode, base, visibility or overlay changes.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { IS_DESKTOP, checkForUpdate, invoke, relaunchApp } from "../platform";
import { ServiceController, type Notifier, type WorkspaceView } from "./control";
import { HEARTBEAT_HIDDEN_MS, HEARTBEAT_VISIBLE_MS, type DataMode } from "./heartbeat";
import type { ServiceState } from "./store";
import { UpdateFlow } from "./updates";

export interface ServiceControlOptions {
  notify: Notifier;
  workspace: WorkspaceView;
  /** The root's data mode and base, when the root keeps them. */
  mode?: { dataMode: DataMode; apiBaseUrl: string; set(mode: DataMode, base: string): void };
  overlayShown?: boolean;
}

function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

export function useServiceControl(opts: ServiceControlOptions): {
  controller: ServiceController;
  updates: UpdateFlow;
  state: ServiceState;
} {
  const wsRef = useRef(opts.workspace);
  wsRef.current = opts.workspace;
  const optsRef = useRef(opts);
  optsRef.current = opts;

  const controller = useMemo(
    () =>
      new ServiceController(
        {
          isDesktop: IS_DESKTOP,
          invoke: (name, args) => invoke(name, args ?? {}),
          fetch: (url, init) => window.fetch(url, init),
          sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
          now: () => Date.now(),
          notify: {
            loading: (t) => optsRef.current.notify.loading(t),
            success: (t, id) => optsRef.current.notify.success(t, id),
            error: (t, id) => optsRef.current.notify.error(t, id),
            dismiss: (id) => optsRef.current.notify.dismiss(id),
          },
          relaunch: relaunchApp,
          origin: typeof location !== "undefined" ? location.origin : "",
          onModeChange: (m, b) => optsRef.current.mode?.set(m, b),
        },
        () => wsRef.current,
      ),
    [],
  );
  const updates = useMemo(
    () =>
      new UpdateFlow(controller.store, {
        checkForUpdate,
        relaunch: relaunchApp,
        storage: window.localStorage,
      }),
    [controller],
  );

  if (opts.mode) controller.syncMode(opts.mode.dataMode, opts.mode.apiBaseUrl);
  controller.overlayShown = opts.overlayShown ?? false;
  const state = useSyncExternalStore(controller.store.subscribe, controller.store.get);

  const [visible, setVisible] = useState(pageVisible());
  useEffect(() => {
    const on = () => setVisible(pageVisible());
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);

  const wsId = opts.workspace.currentWorkspaceId;
  useEffect(() => {
    if (!wsId) return;
    const timer = setInterval(() => void controller.heartbeatTick(), visible ? HEARTBEAT_VISIBLE_MS : HEARTBEAT_HIDDEN_MS);
    return () => clearInterval(timer);
  }, [controller, wsId, state.dataMode, state.apiBaseUrl, visible, opts.overlayShown]);

  return { controller, updates, state };
}

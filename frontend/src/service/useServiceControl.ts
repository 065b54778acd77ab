// Binds the service control to React: one controller per page on the page's store, the heartbeat
// timer rebuilt on workspace, mode, base, visibility or overlay changes.
import { useEffect, useMemo, useRef, useState } from "react";
import { IS_DESKTOP, checkForUpdate, invoke, logger, relaunchApp, toastWarning } from "../platform";
import { EnvManager } from "./envManager";
import { backendRequest } from "./backend/request";
import { ServiceController, type Notifier } from "./control";
import { HEARTBEAT_HIDDEN_MS, HEARTBEAT_VISIBLE_MS } from "./control/heartbeat";
import { useConnectionRecord, useStoreValue } from "./hooks";
import { appStore } from "./store";
import { UpdateFlow } from "./updates";

export interface ServiceControlOptions {
  notify: Notifier;
  overlayShown?: boolean;
}

function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

export function useServiceControl(opts: ServiceControlOptions): { controller: ServiceController; updates: UpdateFlow } {
  const optsRef = useRef(opts);
  optsRef.current = opts;

  const controller = useMemo(
    () =>
      new ServiceController(
        {
          isDesktop: IS_DESKTOP,
          invoke,
          send: backendRequest,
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
        },
        appStore,
      ),
    [],
  );
  const updates = useMemo(
    () => new UpdateFlow(controller.store, { checkForUpdate, relaunch: relaunchApp, storage: window.localStorage }),
    [controller],
  );

  const overlayShown = opts.overlayShown ?? false;
  useEffect(() => {
    controller.overlayShown = overlayShown;
  }, [controller, overlayShown]);

  const [visible, setVisible] = useState(pageVisible());
  useEffect(() => {
    const on = () => setVisible(pageVisible());
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);

  const wsId = useStoreValue((s) => s.currentWorkspaceId);
  const { kind, base } = useConnectionRecord();
  useEffect(() => {
    if (!wsId) return;
    const timer = setInterval(() => void controller.heartbeatTick(), visible ? HEARTBEAT_VISIBLE_MS : HEARTBEAT_HIDDEN_MS);
    return () => clearInterval(timer);
  }, [controller, wsId, kind, base, visible, overlayShown]);

  return { controller, updates };
}

/** The `.env` draft's manager of the page, loading the draft whenever the workspace or the mode changes. */
export function useEnvManager(controller: ServiceController): EnvManager {
  const env = useMemo(
    () =>
      new EnvManager(
        {
          isDesktop: IS_DESKTOP,
          invoke,
          send: backendRequest,
          warn: (msg, extra) => logger.warn("Config", msg, extra),
          warnToast: (text) => void toastWarning(text, 6000),
        },
        appStore,
        () => {
          const st = appStore.get();
          return {
            workspaceId: st.currentWorkspaceId,
            shouldUseHttpApi: controller.shouldUseHttpApi(),
            httpApiBase: controller.httpApiBase(),
            dataMode: controller.dataMode(),
          };
        },
      ),
    [controller],
  );
  const platformLoaded = useStoreValue((s) => s.platformInfo !== null);
  const wsId = useStoreValue((s) => s.currentWorkspaceId);
  const { kind, base } = useConnectionRecord();
  const dataMode = controller.dataMode();
  useEffect(() => {
    if (IS_DESKTOP && !platformLoaded) return;
    if (!wsId && dataMode !== "remote") return;
    // The env manager decides whose `.env` this is (the workspace's, or a remote server's).
    env.ensureEnvLoaded(wsId).catch((e) => logger.warn("Config", "loading .env failed", { error: String(e) }));
  }, [env, wsId, dataMode, kind, base, platformLoaded]);
  return env;
}

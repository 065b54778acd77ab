// Hooks through which views read the store and reach the backend.
import { useMemo, useRef, useSyncExternalStore } from "react";
import { BackendApi } from "./backend/routes";
import { boundToConnection, currentGeneration, currentRecord, subscribeConnection, subscribeRecord, type ConnectionRecord } from "./backend/connection";
import { backendRequest } from "./backend/request";
import { appStore, connectionOf, venvDirFor, type Connection, type ServiceState } from "./store";

/** The whole store state (re-renders on every change). */
export function useAppState(): ServiceState {
  return useSyncExternalStore(appStore.subscribe, appStore.get);
}

/** One value of the store, compared with Object.is, so a view re-renders only when it changes. */
export function useStoreValue<T>(select: (s: ServiceState) => T): T {
  const last = useRef<{ s: ServiceState; v: T } | null>(null);
  const get = () => {
    const s = appStore.get();
    if (last.current && last.current.s === s) return last.current.v;
    const v = select(s);
    if (last.current && Object.is(last.current.v, v)) {
      last.current = { s, v: last.current.v };
      return last.current.v;
    }
    last.current = { s, v };
    return v;
  };
  return useSyncExternalStore(appStore.subscribe, get);
}

/** The connection record; re-renders whenever it changes. */
export function useConnectionRecord(): ConnectionRecord {
  return useSyncExternalStore(subscribeRecord, currentRecord, currentRecord);
}

/** dataMode, apiBaseUrl, httpApiBase and shouldUseHttpApi, from the connection record and the service's state. */
export function useConnection(): Connection {
  const record = useConnectionRecord();
  const running = useStoreValue((s) => s.serviceStatus?.running === true);
  const c = connectionOf({ serviceStatus: running ? { running, pid: null, pidFile: "" } : null }, undefined, undefined, record);
  // The same object while nothing of it changed (a learnt workspace changes none of these).
  return useMemo(() => c, [c.dataMode, c.apiBaseUrl, c.httpApiBase, c.shouldUseHttpApi]);
}

/** The connection's generation; re-renders at every connection change. */
export function useConnectionGeneration(): number {
  return useSyncExternalStore(subscribeConnection, currentGeneration, currentGeneration);
}

/** The backend client of the current `httpApiBase` and connection: under a later connection it sends nothing. */
export function useBackend(): BackendApi {
  const { httpApiBase } = useConnection();
  const generation = useConnectionGeneration();
  return useMemo(() => new BackendApi(httpApiBase, boundToConnection(backendRequest)), [httpApiBase, generation]);
}

/** A backend client that always addresses the current `httpApiBase` (for logic outside React). */
export const currentBackend = new BackendApi(() => connectionOf(appStore.get()).httpApiBase);

/** What a configuration page needs of the page state. */
export interface PageInfo extends Connection {
  currentWorkspaceId: string | null;
  workspaces: ServiceState["workspaces"];
  serviceStatus: ServiceState["serviceStatus"];
  platformInfo: ServiceState["platformInfo"];
  venvDir: string;
  desktopVersion: string;
  disabledViews: string[];
  multiAgentEnabled: boolean;
  backendInstalled: boolean;
}

export function usePageInfo(): PageInfo {
  const s = useAppState();
  const conn = useConnection();
  return useMemo(
    () => ({
      ...conn,
      currentWorkspaceId: s.currentWorkspaceId,
      workspaces: s.workspaces,
      serviceStatus: s.serviceStatus,
      platformInfo: s.platformInfo,
      venvDir: venvDirFor(s),
      desktopVersion: s.desktopVersion,
      disabledViews: s.disabledViews,
      multiAgentEnabled: s.multiAgentEnabled,
      backendInstalled: s.backendInstalled,
    }),
    [conn, s.currentWorkspaceId, s.workspaces, s.serviceStatus, s.platformInfo, s.currentRoot, s.desktopVersion, s.disabledViews, s.multiAgentEnabled, s.backendInstalled],
  );
}

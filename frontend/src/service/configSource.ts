// Where the configuration pages and the status refresh read and write configuration: the connected
// server over HTTP and, for the program's own local backend only, the workspace's files and the
// bridge while it does not answer. A remote server's failed read is an error for the user, never a
// local file: nothing local is shown for it, and nothing local is sent to it.
import { t } from "../i18n";
import { LOCAL_BASE, type DataMode } from "./backend/base";
import { errorText } from "./backend/errors";
import { isStale } from "./backend/connection";
import { REMOTE_ID } from "./store";

/** What a configuration read needs to know of the connection. */
export interface ConfigTarget {
  isDesktop: boolean;
  dataMode: DataMode | undefined;
  /** The base the configuration requests go to. */
  httpApiBase: string;
  /** Whether the server is in use (remote mode, or the local service known to run). */
  shouldUseHttpApi: boolean;
  workspaceId: string | null;
}

/**
 * Whether the server the page talks to is the program's own local backend: the desktop in local mode,
 * or in remote mode at the loopback base (the wizard's early start switches to remote mode for it).
 */
export function onLocalBackend(mode: DataMode | undefined, httpApiBase: string, desktop: boolean, localBase = LOCAL_BASE): boolean {
  if (!desktop) return false;
  if (mode !== "remote") return true;
  return httpApiBase.replace(/\/+$/, "") === localBase;
}

/** The workspace whose files and bridge may stand in for the server; null when nothing local may. */
export function standInWorkspace(c: ConfigTarget): string | null {
  return c.workspaceId && onLocalBackend(c.dataMode, c.httpApiBase, c.isDesktop) ? c.workspaceId : null;
}

/**
 * The owner of the `.env` draft for this connection: the workspace on the local backend, a remote
 * server by its base (two servers' drafts never pass for each other), "" when there is none.
 */
export function draftOwner(c: ConfigTarget): string {
  if (onLocalBackend(c.dataMode, c.httpApiBase, c.isDesktop)) return c.workspaceId ?? (c.shouldUseHttpApi ? REMOTE_ID : "");
  return c.dataMode === "remote" || c.shouldUseHttpApi ? `${REMOTE_ID} ${c.httpApiBase.replace(/\/+$/, "")}` : "";
}

/** Whether a draft owner is a remote server's (not the local backend's or a workspace's). */
export const isRemoteOwner = (owner: string): boolean => owner.startsWith(`${REMOTE_ID} `);

/** A read from the connected server that failed where nothing local may stand in. */
export class ConfigReadError extends Error {
  constructor(
    readonly what: string,
    readonly detail: string,
  ) {
    super(t("config.remoteReadFailed", { what, error: detail }));
  }
}

/** The sources of one configuration read. */
export interface ReadSources<T> {
  /** The server's answer. */
  http: () => Promise<T>;
  /** The workspace's own copy (files or bridge); only for the local backend. */
  local: (workspaceId: string) => Promise<T>;
  /** When neither may be asked (service down and no stand-in). */
  none: () => T | Promise<T>;
  /** Told of a failed HTTP read before a stand-in is asked. */
  onHttpFailure?: (e: unknown) => void;
}

/**
 * One configuration read: over HTTP while the server is in use; when that fails, or while it is not
 * in use, the workspace's copy, only for the local backend. A remote server's failed read is a
 * `ConfigReadError` naming `what`; nothing local is read.
 */
export async function readConfig<T>(c: ConfigTarget, what: string, src: ReadSources<T>): Promise<T> {
  let failure: { e: unknown } | null = null;
  if (c.shouldUseHttpApi) {
    try {
      return await src.http();
    } catch (e) {
      // An answer for another connection is no failure of this one: nothing stands in for it.
      if (isStale(e)) throw e;
      failure = { e };
      src.onHttpFailure?.(e);
    }
  }
  const ws = standInWorkspace(c);
  if (ws) return src.local(ws);
  if (failure && !onLocalBackend(c.dataMode, c.httpApiBase, c.isDesktop)) throw new ConfigReadError(what, errorText(failure.e));
  return src.none();
}

/** Whether a failed write to the server may go to the workspace's files instead (local backend only). */
export function mayWriteWorkspace(c: ConfigTarget): boolean {
  return standInWorkspace(c) !== null;
}

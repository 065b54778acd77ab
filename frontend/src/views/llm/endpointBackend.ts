// The endpoint changes the backend makes itself (save-endpoint, delete), and the choice between the
// backend and the workspace file. Requests go through the page's request wrapper.
import { t } from "../../i18n";
import { isStale } from "../../service/backend/connection";
import type { RequestOptions } from "../../service/backend/request";
import type { EndpointRecord, ListName } from "./endpointFile";
import { errText } from "./providers";

/** Sends one request (the page's `backendRequest`), answered whatever its status. */
export type SendFn = (url: string, init: RequestOptions) => Promise<Response>;

/** A request that never reached the backend (nothing answered). */
export class BackendUnreachable extends Error {}

/** The fetch function whose network failures are `BackendUnreachable`. */
export function reachingFetch(fetchFn: SendFn): SendFn {
  return (url, init) =>
    fetchFn(url, init).catch((e: unknown) => {
      // An answer dropped for another connection is no failure to reach the backend.
      if (isStale(e)) throw e;
      throw new BackendUnreachable(errText(e));
    });
}

/**
 * A change through the backend while it is in use, else in the workspace file. When the backend
 * does not answer and `fallback` allows it (the program's own local backend, not a remote server),
 * the change goes to the workspace file instead; an answer from the backend (a refusal) stands.
 */
export async function viaBackendOrFile(http: boolean, fallback: boolean, backend: () => Promise<void>, file: () => Promise<void>): Promise<void> {
  if (!http) return file();
  try {
    await backend();
  } catch (e) {
    if (!(fallback && e instanceof BackendUnreachable)) throw e;
    await file();
  }
}

/** Backend save of a record; answers the key variable the backend chose (or ""). */
export async function backendSave(
  fetchFn: SendFn,
  base: string,
  record: Partial<EndpointRecord> & { name: string },
  key: string | null,
  list: ListName,
  conflictText: string,
): Promise<string> {
  const resp = await fetchFn(`${base}/api/config/save-endpoint`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ endpoint: record, api_key: key || null, endpoint_type: list }),
    timeoutMs: 30000,
  });
  let body: { status?: string; error?: string; endpoint?: { api_key_env?: string } } = {};
  try {
    body = await resp.json();
  } catch {
    /* no JSON */
  }
  if (body.status === "conflict") throw new Error(body.error || conflictText);
  if (body.status === "error" || !resp.ok) throw new Error(body.error || t("llm.saveFailed"));
  return body.endpoint?.api_key_env ?? "";
}

export async function backendDelete(fetchFn: SendFn, base: string, name: string, list: ListName): Promise<void> {
  const resp = await fetchFn(`${base}/api/config/endpoint/${encodeURIComponent(name)}?endpoint_type=${list}`, { method: "DELETE" });
  if (!resp.ok) throw new Error(`HTTP ${resp.status}: ${errText(await resp.text().catch(() => ""))}`);
}

// What the client views take from the page's backend client and command layer,
// in one place: the request wrapper, the event socket and untyped command calls.
import { apiFetch, invoke, onWsEvent } from "../platform";
import { viewClient, type FetchLike, type ViewClient } from "./viewClient";

export { onWsEvent };

/** A view's client for `base`, over `fetchImpl` (tests) or the page's request wrapper. */
export function backendClient(base: string, fetchImpl?: FetchLike): ViewClient {
  return viewClient(base, fetchImpl ?? apiFetch);
}

/** A program command called by name with its argument object. */
export function invokeCommand<T>(name: string, args: Record<string, unknown>): Promise<T> {
  return invoke<T>(name, args);
}

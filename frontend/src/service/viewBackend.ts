// What the client views take from the page's backend client and command layer,
// in one place: the request wrapper, the event socket and typed command calls.
import { invoke, type CommandAnswer, type CommandName, type InvokeArgs } from "../platform";
import { apiFetch, boundToConnection, onWsEvent } from "./backend";
import { viewClient, type FetchLike, type ViewClient } from "./viewClient";

export { onWsEvent };

/**
 * A view's client for `base`, over `fetchImpl` (tests) or the page's request wrapper, bound to the
 * connection in use when it is made: under another connection it sends nothing.
 */
export function backendClient(base: string, fetchImpl?: FetchLike): ViewClient {
  return viewClient(base, boundToConnection(fetchImpl ?? apiFetch));
}

/** A program command by name with its argument object (typed by the command table). */
export function invokeCommand<K extends CommandName>(name: K, ...args: InvokeArgs<K>): Promise<CommandAnswer<K>> {
  return invoke(name, ...args);
}

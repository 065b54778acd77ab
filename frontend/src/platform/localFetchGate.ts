// The loopback fetch override is a chunk of its own, loaded in the background
// at boot. Until it is installed, the page's requests wait for it, so that none
// reaches the local backend through the web view's own networking just because
// the first screen asked before the chunk arrived.
import { IS_DESKTOP } from "./flags";

export interface LocalFetchModule {
  installLocalFetchOverride(): void;
}

/**
 * Loads and installs the override on the desktop. Requests made meanwhile are
 * held and then take the override; if the chunk cannot load they go to the
 * fetch the page had. A fetch wrapper another module put around the waiting
 * one stays in place.
 */
export function loadLocalFetchOverride(load: () => Promise<LocalFetchModule>): Promise<void> {
  if (!IS_DESKTOP) return Promise.resolve();
  const original = globalThis.fetch;
  let target: typeof fetch | null = null;
  const waiting = ((input: RequestInfo | URL, init?: RequestInit) =>
    target ? target(input, init) : installed.then(() => target!(input, init))) as typeof fetch;
  const installed = load().then(
    (m) => {
      const current = globalThis.fetch;
      globalThis.fetch = original;
      m.installLocalFetchOverride();
      target = globalThis.fetch;
      if (current !== waiting) globalThis.fetch = current;
    },
    () => {
      target = original;
      if (globalThis.fetch === waiting) globalThis.fetch = original;
    },
  );
  globalThis.fetch = waiting;
  return installed;
}

// The program's page bridge as the desktop program installs it on the window
// of pages served from its own origin.

export type Handler = (payload: unknown) => void;

export interface BrivokBridge {
  /** The label of the window this page runs in ("main", "org-editor-popup", ...). */
  windowLabel: string;
  /** Calls a command; rejects with the command's error value unchanged. */
  invoke(name: string, args?: unknown): Promise<unknown>;
  /** Registers a per-call channel handler; answers its id. */
  registerChannel(handler: Handler): number;
  unregisterChannel(id: number): void;
  /**
   * True when the program can hand a loopback body to the page as bytes:
   * `backend_fetch` with `bodyPipe: true` then sends the body as "bytes"
   * messages ({event: "bytes", data: Uint8Array, or null at the end}) on
   * the call's channel instead of "chunk" messages.
   */
  bodyStreams?: boolean;
  /** Local event handler registry; the program only delivers events this window listens to. */
  events: Map<string, Set<Handler>>;
}

export function getBridge(): BrivokBridge | undefined {
  const w = (globalThis as { window?: { __BRIVOK__?: BrivokBridge } }).window;
  return w?.__BRIVOK__;
}

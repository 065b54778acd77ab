// Periodic reloads of a view: `fn` every `ms` until stopped; a run that is
// still going when the next tick comes is not started twice. While the page is
// hidden (window closed to the tray or minimised) the timer is stopped; when it
// shows again `fn` runs at once and the period starts anew.
export interface Timers {
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (id: never) => void;
}

/** Whether the page is hidden, and a way to hear when that changes. */
export interface Visibility {
  hidden(): boolean;
  subscribe(onChange: () => void): () => void;
}

/** The document's visibility; outside a browser the page counts as always shown. */
export const documentVisibility: Visibility = {
  hidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
  subscribe: (onChange) => {
    if (typeof document === "undefined") return () => {};
    document.addEventListener("visibilitychange", onChange);
    return () => document.removeEventListener("visibilitychange", onChange);
  },
};

export function startPolling(
  fn: () => Promise<unknown> | void,
  ms: number,
  timers: Timers = globalThis as unknown as Timers,
  visibility: Visibility = documentVisibility,
): () => void {
  let running = false;
  let id: unknown = null;
  const run = () => {
    if (running) return;
    running = true;
    Promise.resolve()
      .then(fn)
      .catch(() => {})
      .finally(() => {
        running = false;
      });
  };
  const start = () => {
    if (id === null) id = timers.setInterval(run, ms);
  };
  const pause = () => {
    if (id === null) return;
    timers.clearInterval(id as never);
    id = null;
  };
  const unsubscribe = visibility.subscribe(() => {
    if (visibility.hidden()) pause();
    else if (id === null) {
      run();
      start();
    }
  });
  if (!visibility.hidden()) start();
  return () => {
    unsubscribe();
    pause();
  };
}

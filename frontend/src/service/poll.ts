// Periodic reloads of a view: `fn` every `ms` until stopped; a run that is
// still going when the next tick comes is not started twice.
export interface Timers {
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (id: never) => void;
}

export function startPolling(fn: () => Promise<unknown> | void, ms: number, timers: Timers = globalThis as unknown as Timers): () => void {
  let running = false;
  const id = timers.setInterval(() => {
    if (running) return;
    running = true;
    Promise.resolve()
      .then(fn)
      .catch(() => {})
      .finally(() => {
        running = false;
      });
  }, ms);
  return () => timers.clearInterval(id as never);
}

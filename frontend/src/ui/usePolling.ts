import { useEffect, useRef } from "react";
import { startPolling } from "../service/poll";

/** Runs `fn` every `ms` while `active`; the latest `fn` is used on each tick. */
export function usePolling(fn: () => Promise<unknown> | void, ms: number, active: boolean): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!active || ms <= 0) return;
    return startPolling(() => ref.current(), ms);
  }, [active, ms]);
}

// A window opened for a server works on that server. The organisation editor's pop-up, opened from
// a window on server X, connects itself to X as a connect in it does (X's stored token, or X's login
// screen over the page), and opened again for another server it moves there the same way. Only the
// address the program opened the window with, or moved it to (its navigate event), asks this: a
// hash set otherwise (a page's message) connects nothing.
import { useEffect, useRef } from "react";
import { IS_DESKTOP, listen, NAVIGATE_EVENT } from "../platform";
import { attemptUnderWay, currentRecord } from "../service/backend";
import { isOn, windowServerOf } from "../service/windowServer";
import { hashParam, parseHash } from "./routes";

export interface WindowServerMoves {
  /** The connect dialog's confirm of `address`. */
  connectRemote(address: string): unknown;
  /** The user's move to the local backend. */
  joinLocal(): unknown;
}

export function useWindowServer(moves: WindowServerMoves): void {
  const latest = useRef(moves);
  latest.current = moves;
  useEffect(() => {
    if (!IS_DESKTOP) return;
    const ask = (hash: string) => {
      if (parseHash(hash)?.view !== "org_editor") return;
      const s = windowServerOf(hashParam(hash, "server"));
      if (!s || isOn(s, currentRecord())) return;
      if (s.kind === "local") void latest.current.joinLocal();
      else if (attemptUnderWay()?.address !== s.address) void latest.current.connectRemote(s.address);
    };
    ask(window.location.hash);
    let gone = false;
    let unlisten: (() => void) | null = null;
    void listen<{ hash?: unknown }>(NAVIGATE_EVENT, (p) => {
      if (typeof p?.hash === "string") ask(p.hash);
    }).then((off) => (gone ? off() : (unlisten = off)), () => {});
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);
}

// The current view and step, kept in step with the address hash and navigation messages.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { IS_DESKTOP, listen, NAVIGATE_EVENT } from "../platform";
import { parseHash, viewToHash, type StepId, type ViewId } from "./routes";

function initialRoute(): { view: ViewId; step: StepId; routed: ViewId | null } {
  const m = parseHash(window.location.hash);
  return { view: m?.view ?? (IS_DESKTOP ? "status" : "chat"), step: m?.step ?? "llm", routed: m?.view ?? null };
}

/** Moves the page to a hash; the same hash again is announced as well (a view re-reads what it asks for). */
function goToHash(hash: string): void {
  if (window.location.hash === hash) window.dispatchEvent(new HashChangeEvent("hashchange"));
  else window.location.hash = hash;
}

function writeHash(hash: string | null): void {
  const { pathname, search } = window.location;
  if (hash === null) window.history.replaceState(null, "", pathname + search);
  else if (window.location.hash !== hash) window.location.hash = hash;
}

export interface Routes {
  view: ViewId;
  stepId: StepId;
  /** The view the address named at start (null when none). */
  routed: ViewId | null;
  /** Shows a view (and step) without touching the address. */
  setView(v: ViewId): void;
  setStepId(s: StepId): void;
  /** A sidebar choice: sets the view, writes its route. */
  chooseView(v: ViewId): void;
  chooseStep(s: StepId): void;
}

export function useRoutes(onChosen?: (v: ViewId) => void): Routes {
  const init = useMemo(initialRoute, []);
  const [view, setView] = useState<ViewId>(init.view);
  const [stepId, setStepId] = useState<StepId>(init.step);

  useEffect(() => {
    const onHash = () => {
      const m = parseHash(window.location.hash);
      if (!m) return;
      setView(m.view);
      if (m.step) setStepId(m.step);
    };
    const onMsg = (e: MessageEvent) => {
      const d = e.data as { type?: unknown; hash?: unknown } | null;
      if (d && typeof d === "object" && d.type === "brivok-navigate" && typeof d.hash === "string") window.location.hash = d.hash;
    };
    window.addEventListener("hashchange", onHash);
    window.addEventListener("message", onMsg);
    // The program moves this window to another place of the page (a pop-up opened again).
    let gone = false;
    let unlisten: (() => void) | null = null;
    if (IS_DESKTOP)
      void listen<{ hash?: unknown }>(NAVIGATE_EVENT, (p) => {
        if (typeof p?.hash === "string" && p.hash.startsWith("#")) goToHash(p.hash);
      }).then((off) => (gone ? off() : (unlisten = off)), () => {});
    return () => {
      gone = true;
      unlisten?.();
      window.removeEventListener("hashchange", onHash);
      window.removeEventListener("message", onMsg);
    };
  }, []);

  const chooseView = useCallback(
    (v: ViewId) => {
      setView(v);
      writeHash(viewToHash(v));
      onChosen?.(v);
    },
    [onChosen],
  );
  const viewRef = useRef(view);
  viewRef.current = view;
  const chooseStep = useCallback(
    (s: StepId) => {
      writeHash(viewRef.current === "wizard" ? viewToHash("wizard", s) : "#/wizard");
      setView("wizard");
      setStepId(s);
      onChosen?.("wizard");
    },
    [onChosen],
  );
  return { view, stepId, routed: init.routed, setView, setStepId, chooseView, chooseStep };
}

// A view's content under the service state, the one rule for every view that needs the backend:
// while the service runs the content shows; while it is down the `down` state shows in its place.
// Content the service has shown stays mounted but hidden while it is down (dialogs included), so
// open editors and dialogs keep what the user typed; its effects pause meanwhile (no timers,
// pollers or requests) and start again when the service is back. Content never shown is not
// mounted before the service first runs. A connection change still starts the content afresh:
// that is the shell's ConnectionScope, above every view.
// Props: running, down (the stopped state: ServiceDown or a view's own text), children.
import { Activity, useState, type ReactNode } from "react";

export function ServiceGate({ running, down, children }: { running: boolean; down: ReactNode; children?: ReactNode }) {
  const [shownOnce, setShownOnce] = useState(running);
  if (running && !shownOnce) setShownOnce(true);
  return (
    <>
      {!running && down}
      {(running || shownOnce) && <Activity mode={running ? "visible" : "hidden"}>{children}</Activity>}
    </>
  );
}

// What the views hold belongs to the connection it was read under. The shell mounts the view
// content under the connection's generation: at every connect, disconnect, server or workspace
// switch or log-out the views start afresh (lists, selections, editors, dialogs, drafts, runners,
// pollers and timers of the previous connection are gone), and a confirmation still open for one
// of them is closed without acting. A service that stops and comes back on the same connection is
// no change: the views keep what they hold meanwhile (ui/ServiceGate). Nor is a session that ends:
// while its login screen is up the content stays mounted but hidden, its effects paused (no
// pollers, timers or requests), and a login on the same connection shows it again as the user left
// it (open dialogs and what was typed in them), its effects started anew, so the views read again.
import { Activity, Fragment, useEffect, type ReactNode } from "react";
import { closeConfirm, getConfirm } from "../platform/notify";
import { subscribeConnection } from "../service/backend/connection";
import { useConnectionGeneration, useConnectionRecord } from "../service/hooks";

export function ConnectionScope({ children }: { children: ReactNode }) {
  const generation = useConnectionGeneration();
  const ended = useConnectionRecord().sessionEnded;
  useEffect(
    () =>
      subscribeConnection(() => {
        if (getConfirm()) closeConfirm(false);
      }),
    [],
  );
  return (
    <Fragment key={generation}>
      <Activity mode={ended ? "hidden" : "visible"}>{children}</Activity>
    </Fragment>
  );
}

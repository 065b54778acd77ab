// The feedback dialog's open flag. The dialog shows only while the service
// runs; when the service stops it counts as closed, so it does not come back
// by itself when the service runs again.
import { useState } from "react";

export function useFeedbackOpen(running: boolean): [boolean, (open: boolean) => void] {
  const [open, setOpen] = useState(false);
  if (open && !running) setOpen(false);
  return [open && running, setOpen];
}

// A view's line of feedback. A note that something was done leaves after `ms` of being shown: its
// timer runs only while the view shows (an effect), so under a login screen, or while the service is
// down, it waits. A note that something was not done stays until the user closes it or the next
// note takes its place, so the user sees it whatever covered the view meanwhile.
// NoteLine props: note, onDismiss, id?, className? (the error class is added for a "not done" note).
import { useCallback, useEffect, useState } from "react";
import { useT } from "../i18n";
import { IconButton } from "./Button";

export interface Note {
  text: string;
  error: boolean;
}

export function useNote(ms = 3500) {
  const [note, setNote] = useState<Note | null>(null);
  useEffect(() => {
    if (!note || note.error) return;
    const h = setTimeout(() => setNote((n) => (n === note ? null : n)), ms);
    return () => clearTimeout(h);
  }, [note, ms]);
  const show = useCallback((text: string, error = false) => setNote({ text, error }), []);
  const dismiss = useCallback(() => setNote(null), []);
  return { note, show, dismiss };
}

export function NoteLine(p: { note: Note | null; onDismiss: () => void; id?: string; className?: string }) {
  const t = useT();
  if (!p.note) return null;
  return (
    <div className={`view-note${p.className ? ` ${p.className}` : ""}${p.note.error ? " error" : ""}`} id={p.id} role={p.note.error ? "alert" : "status"}>
      <span className="view-note-text">{p.note.text}</span>
      {p.note.error && <IconButton icon="close" label={t("ui.close")} onClick={p.onDismiss} />}
    </div>
  );
}

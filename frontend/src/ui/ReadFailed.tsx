// A list whose read failed: it says so, keeps the raw error behind "details" and offers to read
// again. `ListState` puts it, or the empty text, where a view's list shows: the empty text only
// when the server answered an empty list (service/listRead.ts).
// Props of ReadFailed: error (the raw text), onRetry, title? (what could not be read; default the
// shared text), hint?, className?. ListState: state, count, empty (the empty text or node), onRetry,
// title?, hint?.
import { useCallback, useState, type ReactNode } from "react";
import { useT } from "../i18n";
import { READ_DONE, readFailure, showEmpty, type ReadState } from "../service/listRead";
import { Button } from "./Button";
import { EmptyState } from "./EmptyState";
import { Icon } from "./Icon";

export function ReadFailed(p: { error: string; onRetry: () => void; title?: string; hint?: string; className?: string }) {
  const t = useT();
  return (
    <div className={`read-failed${p.className ? ` ${p.className}` : ""}`} role="alert" data-read-failed="">
      <div className="read-failed-head">
        <Icon name="error" size={18} className="read-failed-icon" />
        <span className="read-failed-title">{p.title ?? t("views.readFailed")}</span>
        <Button icon="refresh" data-action="read-retry" onClick={p.onRetry}>{t("views.retry")}</Button>
      </div>
      {p.hint && <div className="read-failed-hint">{p.hint}</div>}
      {p.error && (
        <details className="read-failed-details">
          <summary>{t("ui.details")}</summary>
          <pre>{p.error}</pre>
        </details>
      )}
    </div>
  );
}

/** Where a list shows: the failure with a retry, or the empty text once the server answered an empty list; else nothing. */
export function ListState(p: { state: ReadState; count: number; empty: ReactNode; onRetry: () => void; title?: string; hint?: string }) {
  if (p.state.kind === "failed") return <ReadFailed error={p.state.error} onRetry={p.onRetry} title={p.title} hint={p.hint} />;
  if (!showEmpty(p.state, p.count)) return null;
  return typeof p.empty === "string" ? <EmptyState title={p.empty} /> : <>{p.empty}</>;
}

/**
 * A list's read state: `done()` after an answer, `failed(e)` after a rejection (answers whether it
 * counted: a stale rejection changes nothing), `set` to start over (another list is read), and
 * `track(read, apply)`, which hands an answer to `apply` and marks the list read, or marks a failure.
 */
export function useReadState(initial: ReadState = { kind: "pending" }) {
  const [state, setState] = useState<ReadState>(initial);
  const done = useCallback(() => setState(READ_DONE), []);
  const failed = useCallback((e: unknown) => {
    const s = readFailure(e);
    if (s) setState(s);
    return s !== null;
  }, []);
  const track = useCallback(
    <T,>(read: Promise<T>, apply: (value: T) => void): Promise<void> =>
      read.then(
        (value) => {
          apply(value);
          setState(READ_DONE);
        },
        (e) => void failed(e),
      ),
    [failed],
  );
  return { state, done, failed, track, set: setState };
}

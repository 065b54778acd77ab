// The frame of a client view: title, header actions, and the "service not
// running" state with a start button while the backend is down.
import type { ReactNode } from "react";
import { Play } from "lucide-react";
import { useT } from "../i18n";
import "./viewFrame.css";

export interface ViewFrameProps {
  title: string;
  /** False shows the "service not running" state instead of the content. */
  serviceRunning: boolean;
  /** Starts the local service; without it no start button is shown. */
  onStartService?: () => void;
  /** The text of the stopped state (default: the common one). */
  downText?: string;
  badges?: ReactNode;
  actions?: ReactNode;
  className?: string;
  children?: ReactNode;
}

export function ViewFrame(p: ViewFrameProps) {
  const t = useT();
  return (
    <div className={`view-frame ${p.className ?? ""}`}>
      <div className="vf-head">
        <h2>{p.title}</h2>
        {p.badges}
        <span className="grow" />
        {p.serviceRunning && p.actions}
      </div>
      {p.serviceRunning ? (
        p.children
      ) : (
        <div className="panel vf-down" data-service-down="1">
          <p>{p.downText ?? t("common.serviceNotRunning")}</p>
          {p.onStartService && (
            <button type="button" className="btn primary" onClick={p.onStartService}>
              <Play size={14} /> {t("topbar.start")}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

/** An empty list: the text and the next action. */
export function EmptyNote({ text, action }: { text: string; action?: ReactNode }) {
  return (
    <div className="vf-empty">
      <p>{text}</p>
      {action}
    </div>
  );
}

/** A small modal: Esc and the backdrop close it (unless `locked`), focus moves in. */
export function Modal(p: { title: string; onClose: () => void; locked?: boolean; children: ReactNode; footer?: ReactNode }) {
  return (
    <div className="vf-modal-back" onMouseDown={(e) => e.target === e.currentTarget && !p.locked && p.onClose()}>
      <div
        className="vf-modal"
        role="dialog"
        aria-modal="true"
        aria-label={p.title}
        tabIndex={-1}
        ref={(el) => {
          if (el && !el.contains(document.activeElement)) el.focus();
        }}
        onKeyDown={(e) => e.key === "Escape" && !p.locked && p.onClose()}
      >
        <h3>{p.title}</h3>
        {p.children}
        {p.footer && <div className="vf-actions">{p.footer}</div>}
      </div>
    </div>
  );
}

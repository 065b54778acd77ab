// The frame of a client view: title, header actions, and the "service not
// running" state with a start button while the backend is down (the content
// is kept meanwhile, see ServiceGate).
import type { ReactNode } from "react";
import { Play } from "lucide-react";
import { useT } from "../i18n";
import { Dialog, EmptyState, ServiceDown } from "./index";
import { ServiceGate } from "./ServiceGate";
import "./viewFrame.css";

export interface ViewFrameProps {
  title: string;
  /** False shows the "service not running" state in place of the content. */
  serviceRunning: boolean;
  /** Starts the local service; without it no start button is shown. */
  onStartService?: () => void;
  /** A view's own text for the stopped state (default: the shared ServiceDown part). */
  downText?: string;
  badges?: ReactNode;
  actions?: ReactNode;
  className?: string;
  children?: ReactNode;
}

export function ViewFrame(p: ViewFrameProps) {
  const t = useT();
  const down = p.downText ? (
    <div className="panel vf-down" data-service-down="1">
      <p>{p.downText}</p>
      {p.onStartService && (
        <button type="button" className="btn primary" onClick={p.onStartService}>
          <Play size={14} /> {t("ui.startService")}
        </button>
      )}
    </div>
  ) : (
    <ServiceDown title={p.title} onStart={p.onStartService} />
  );
  return (
    <div className={`view-frame ${p.className ?? ""}`}>
      {(p.serviceRunning || p.downText) && (
        <div className="vf-head">
          <h2>{p.title}</h2>
          {p.badges}
          <span className="grow" />
          {p.serviceRunning && p.actions}
        </div>
      )}
      <ServiceGate running={p.serviceRunning} down={down}>{p.children}</ServiceGate>
    </div>
  );
}

/** An empty list: the text and the next action. */
export function EmptyNote({ text, action }: { text: string; action?: ReactNode }) {
  return <EmptyState title={text} action={action} />;
}

/** A dialog of a client view (the shared Dialog; `locked` keeps it open). */
export function Modal(p: { title: string; onClose: () => void; locked?: boolean; children: ReactNode; footer?: ReactNode }) {
  return (
    <Dialog title={p.title} onClose={p.locked ? undefined : p.onClose} footer={p.footer}>
      <div className="vf-dialog-body">{p.children}</div>
    </Dialog>
  );
}

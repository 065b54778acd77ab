import { useSyncExternalStore } from "react";
import { useT } from "../i18n";
import { closeConfirm, getConfirm, getToasts, subscribeNotify, toastDismiss } from "../platform/notify";

export function Toaster() {
  const toasts = useSyncExternalStore(subscribeNotify, getToasts, getToasts);
  const t = useT();
  return (
    <div className="toasts" role="status">
      {toasts.map((x) => (
        <div key={x.id} className={`toast toast-${x.kind}`}>
          {x.kind === "loading" && <span className="spinner small" />}
          <span className="toast-text">{x.text}</span>
          {x.action && (
            <button type="button" className="link" onClick={x.action.run}>
              {x.kind === "error" ? t("common.copy") : x.action.label}
            </button>
          )}
          <button type="button" className="toast-close" aria-label={t("common.close")} onClick={() => toastDismiss(x.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

export function ConfirmDialog() {
  const req = useSyncExternalStore(subscribeNotify, getConfirm, getConfirm);
  const t = useT();
  if (!req) return null;
  return (
    <div className="modal-backdrop" onClick={() => closeConfirm(false)}>
      <div className="modal" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === "Escape" && closeConfirm(false)}>
        <h3>{t("common.confirmTitle")}</h3>
        <p className="pre-line">{req.message}</p>
        <div className="modal-buttons">
          <button type="button" onClick={() => closeConfirm(false)}>{t("common.cancel")}</button>
          <button type="button" className="danger" autoFocus onClick={() => closeConfirm(true)}>{t("common.confirm")}</button>
        </div>
      </div>
    </div>
  );
}

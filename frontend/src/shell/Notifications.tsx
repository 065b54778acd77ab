import { useSyncExternalStore } from "react";
import { useT } from "../i18n";
import { copyToClipboard } from "../platform";
import { closeConfirm, dismissErrorPanel, getConfirm, getErrorPanel, getToasts, subscribeNotify, toastDismiss } from "../platform/notify";
import { Button, Dialog, ErrorPanel, Icon } from "../ui";

export function Toaster() {
  const toasts = useSyncExternalStore(subscribeNotify, getToasts, getToasts);
  const t = useT();
  // Below the top bar, whose buttons stay in reach (it wraps to two rows in a narrow window).
  const bar = toasts.length ? document.querySelector(".topbar")?.getBoundingClientRect().bottom : undefined;
  return (
    <div className="toasts" role="status" style={bar ? { top: Math.round(bar) + 8 } : undefined}>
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
            <Icon name="close" size={14} />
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
    <Dialog title={t("common.confirmTitle")} onClose={() => closeConfirm(false)} size="small" id="confirm-dialog"
      footer={
        <>
          {/* Focus starts on cancel: Enter must never confirm a destructive action by itself. */}
          <Button data-autofocus onClick={() => closeConfirm(false)}>{t("common.cancel")}</Button>
          <Button variant="danger" onClick={() => closeConfirm(true)}>{t("common.confirm")}</Button>
        </>
      }>
      <p className="pre-line">{req.message}</p>
    </Dialog>
  );
}

/** The error panel of long errors; `openLog` opens the current workspace's service log when there is one. */
export function ErrorPanelHost({ openLog }: { openLog?: (() => void) | null }) {
  const entry = useSyncExternalStore(subscribeNotify, getErrorPanel, getErrorPanel);
  if (!entry) return null;
  return (
    <ErrorPanel key={entry.id} text={entry.text} title={entry.title} onClose={dismissErrorPanel} onCopy={copyToClipboard}
      onOpenLog={entry.openLog && openLog ? openLog : undefined} />
  );
}

// The service control's toasts go through the page's toasts.
import { toastDismiss, toastError, toastLoading, toastSuccess } from "../platform";
import { isLongError, showErrorPanel } from "../platform/notify";
import type { Notifier } from "../service/control";

export const rootNotifier: Notifier = {
  loading: (text) => toastLoading(text),
  success: (text, replaces) => {
    if (replaces) toastDismiss(replaces);
    toastSuccess(text);
  },
  error: (text, replaces) => {
    if (replaces) toastDismiss(replaces);
    // A failed start carries the log tail: it goes to the error panel with "open log".
    if (isLongError(text)) showErrorPanel({ text, openLog: true });
    else toastError(text);
  },
  dismiss: (id) => toastDismiss(id),
};

// The service control's toasts go through the page's toasts.
import { toastDismiss, toastError, toastLoading, toastSuccess } from "../platform";
import type { Notifier } from "../service/control";

export const rootNotifier: Notifier = {
  loading: (text) => toastLoading(text),
  success: (text, replaces) => {
    if (replaces) toastDismiss(replaces);
    toastSuccess(text);
  },
  error: (text, replaces) => {
    if (replaces) toastDismiss(replaces);
    toastError(text);
  },
  dismiss: (id) => toastDismiss(id),
};

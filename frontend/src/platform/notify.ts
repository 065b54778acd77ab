// Results and errors shown to the user: toasts and the confirm dialog. The
// root view draws them; any part of the page may raise them.
import { t } from "../i18n";
import { copyToClipboard } from "./index";
import { errorText } from "../service/backend/errors";

export { errorText };

export type ToastKind = "success" | "error" | "loading" | "warning";
export interface ToastAction {
  label: string;
  run: () => void;
}
export interface Toast {
  id: string;
  kind: ToastKind;
  text: string;
  action?: ToastAction;
}
/** A long error (a failed start with its log tail) shown in the error panel instead of a toast. */
export interface ErrorPanelEntry {
  id: string;
  text: string;
  title?: string;
  /** Offer "open log" (the workspace's service log). */
  openLog?: boolean;
}
export interface ConfirmRequest {
  message: string;
  onConfirm: () => void;
  /** Runs when the dialog closes any other way, or another confirmation replaces it. */
  onCancel?: () => void;
}

let toasts: Toast[] = [];
let confirmReq: ConfirmRequest | null = null;
let errorPanel: ErrorPanelEntry | null = null;
let seq = 0;
const timers = new Map<string, ReturnType<typeof setTimeout>>();
const listeners = new Set<() => void>();

function emit(): void {
  listeners.forEach((l) => l());
}

export function subscribeNotify(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

export function getToasts(): Toast[] {
  return toasts;
}

export function getConfirm(): ConfirmRequest | null {
  return confirmReq;
}

export function getErrorPanel(): ErrorPanelEntry | null {
  return errorPanel;
}

/** Texts too long for a toast: more than 3 lines or 240 characters. */
export function isLongError(text: string): boolean {
  return text.length > 240 || text.split("\n").length > 3;
}

/** Shows the error panel (replacing an open one); it stays until dismissed. */
export function showErrorPanel(entry: Omit<ErrorPanelEntry, "id">): string {
  const id = `e${++seq}`;
  errorPanel = { id, ...entry };
  emit();
  return id;
}

export function dismissErrorPanel(): void {
  if (!errorPanel) return;
  errorPanel = null;
  emit();
}

function push(kind: ToastKind, text: string, ms: number | null, action?: ToastAction): string {
  const id = `t${++seq}`;
  toasts = [...toasts, { id, kind, text, action }];
  if (ms !== null) timers.set(id, setTimeout(() => toastDismiss(id), ms));
  emit();
  return id;
}

export function toastSuccess(text: string): string {
  return push("success", text, 4000);
}

/** A success toast with an action (a saved file's "show in folder"), for `ms`. */
export function toastSuccessAction(text: string, action: ToastAction, ms = 8000): string {
  return push("success", text, ms, action);
}

/** An error toast for 8 s with a copy action; a long text goes to the error panel instead. */
export function toastError(text: unknown, copyLabel = t("common.copy")): string {
  // An answer dropped after a connection change is silence, never an error to show.
  if ((text as { name?: unknown } | null)?.name === "StaleAnswerError") return "";
  const msg = errorText(text);
  if (isLongError(msg)) return showErrorPanel({ text: msg });
  return push("error", msg, 8000, { label: copyLabel, run: () => void copyToClipboard(msg) });
}

export function toastWarning(text: string, ms = 6000): string {
  return push("warning", text, ms);
}

export function toastLoading(text: string): string {
  return push("loading", text, null);
}

export function toastDismiss(id: string): void {
  const t = timers.get(id);
  if (t) clearTimeout(t);
  timers.delete(id);
  const next = toasts.filter((x) => x.id !== id);
  if (next.length !== toasts.length) {
    toasts = next;
    emit();
  }
}

/**
 * Opens the confirm dialog; only its confirm button runs `onConfirm`. Any other close, or a newer
 * confirmation taking its place, runs `onCancel`.
 */
export function askConfirm(message: string, onConfirm: () => void, onCancel?: () => void): void {
  const replaced = confirmReq;
  confirmReq = { message, onConfirm, onCancel };
  emit();
  replaced?.onCancel?.();
}

/** The confirm dialog as a promise: true when confirmed, false when closed any other way. */
export function confirmAsync(message: string): Promise<boolean> {
  return new Promise((resolve) => askConfirm(message, () => resolve(true), () => resolve(false)));
}

export function closeConfirm(confirmed: boolean): void {
  const req = confirmReq;
  confirmReq = null;
  emit();
  if (!req) return;
  if (confirmed) req.onConfirm();
  else req.onCancel?.();
}

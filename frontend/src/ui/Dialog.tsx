// A modal dialog. Focus moves into it when it opens (the first [autofocus] or
// [data-autofocus] element, else the first focusable one, else the dialog), Tab and
// Shift+Tab stay inside, Esc and a click on the backdrop close it when `onClose` is
// given (leave it out where closing is not allowed), and focus returns to where it
// was when the dialog goes away.
// Props: title, onClose?, footer? (the buttons; put the primary one last), size?
// ("small" | "medium" | "large"), className?, id?, closeOnBackdrop? (default true),
// children (the body).
import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useT } from "../i18n";
import { IconButton } from "./Button";

export interface DialogProps {
  title: ReactNode;
  onClose?: () => void;
  footer?: ReactNode;
  size?: "small" | "medium" | "large";
  className?: string;
  id?: string;
  closeOnBackdrop?: boolean;
  children?: ReactNode;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.closest("[hidden]"));
}

let dialogOrder = 0;

export function Dialog({ title, onClose, footer, size = "medium", className, id, closeOnBackdrop = true, children }: DialogProps) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const order = useRef(0);
  if (order.current === 0) order.current = ++dialogOrder;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  // Where the focus was before the dialog rendered: an autoFocus field inside it takes
  // the focus before the effect below runs.
  const opener = useRef<HTMLElement | null | undefined>(undefined);
  if (opener.current === undefined) opener.current = typeof document === "undefined" ? null : (document.activeElement as HTMLElement | null);

  useEffect(() => {
    const before = opener.current ?? null;
    const root = ref.current;
    // A dialog opened together with one inside it (rendered later) leaves the focus to that one.
    const inOther = (document.activeElement as HTMLElement | null)?.closest?.<HTMLElement>("[data-dialog-order]");
    const later = inOther && Number(inOther.dataset.dialogOrder) > order.current;
    if (root && !later) {
      const first =
        root.querySelector<HTMLElement>("[autofocus], [data-autofocus]") ??
        focusableIn(root).find((el) => !el.classList.contains("dialog-close")) ??
        focusableIn(root)[0] ??
        root;
      first.focus();
    }
    return () => {
      if (before && before.isConnected && typeof before.focus === "function") before.focus();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      if (closeRef.current) {
        e.preventDefault();
        closeRef.current();
      }
      return;
    }
    if (e.key !== "Tab" || !ref.current) return;
    e.stopPropagation();
    const items = focusableIn(ref.current);
    if (items.length === 0) {
      e.preventDefault();
      ref.current.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || !ref.current.contains(active))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !ref.current.contains(active))) {
      e.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <div className="modal-backdrop" onMouseDown={(e) => {
      if (e.target === e.currentTarget && closeOnBackdrop && closeRef.current) closeRef.current();
    }}>
      <div ref={ref} id={id} className={`modal dialog dialog-${size}${className ? ` ${className}` : ""}`} role="dialog"
        aria-modal="true" aria-labelledby={titleId} tabIndex={-1} data-dialog-order={order.current} onKeyDown={onKeyDown}>
        <div className="dialog-head">
          <h3 id={titleId}>{title}</h3>
          {onClose && <IconButton className="dialog-close" icon="close" label={t("ui.close")} onClick={onClose} />}
        </div>
        <div className="dialog-body">{children}</div>
        {footer && <div className="modal-buttons dialog-foot">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}

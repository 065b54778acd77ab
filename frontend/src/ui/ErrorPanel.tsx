// A long error (a failed start with its log tail) in a scrollable panel that stays
// until dismissed. Props: text (shown whole, as plain text), title?, onClose,
// onCopy(text) (answers whether it copied), onOpenLog? (shows "open log" when given).
import { useEffect, useRef, useState } from "react";
import { useT } from "../i18n";
import { Button, IconButton } from "./Button";
import { Icon } from "./Icon";

export interface ErrorPanelProps {
  text: string;
  title?: string;
  onClose: () => void;
  onCopy: (text: string) => boolean | Promise<boolean>;
  onOpenLog?: () => void;
}

export function ErrorPanel({ text, title, onClose, onCopy, onOpenLog }: ErrorPanelProps) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    if (!(await onCopy(text))) return;
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  return (
    <section className="error-panel" role="alert" aria-label={title ?? t("ui.errorTitle")}
      onKeyDown={(e) => e.key === "Escape" && onClose()}>
      <div className="error-panel-head">
        <Icon name="error" size={18} className="error-panel-icon" />
        <h3>{title ?? t("ui.errorTitle")}</h3>
        <IconButton icon="close" label={t("ui.close")} onClick={onClose} className="error-panel-close" />
      </div>
      <pre className="error-panel-text" tabIndex={0}>{text}</pre>
      <div className="error-panel-actions">
        {onOpenLog && <Button icon="file" onClick={onOpenLog}>{t("ui.openLog")}</Button>}
        <Button icon={copied ? "check" : "copy"} onClick={() => void copy()}>{copied ? t("ui.copied") : t("ui.copy")}</Button>
      </div>
    </section>
  );
}

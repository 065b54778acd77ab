// Buttons. Props: variant "primary" (the one main action of a place), "danger"
// (destructive), "ghost" (quiet, e.g. in toolbars) or default; icon (an IconName
// shown before the text); busy (shows a spinner and disables the button); every
// other <button> prop passes through. The type defaults to "button".
import type { ButtonHTMLAttributes } from "react";
import { Icon, type IconName } from "./Icon";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "danger" | "ghost" | "default";
  icon?: IconName;
  busy?: boolean;
}

export function Button({ variant = "default", icon, busy, className, children, disabled, type, ...rest }: ButtonProps) {
  const cls = `btn${variant === "default" ? "" : ` ${variant}`}${className ? ` ${className}` : ""}`;
  return (
    <button type={type ?? "button"} className={cls} disabled={disabled || busy} aria-busy={busy || undefined} {...rest}>
      {busy ? <Icon name="loading" /> : icon ? <Icon name={icon} /> : null}
      {children}
    </button>
  );
}

/** A button that shows only an icon; `label` is its spoken name and tooltip. */
export function IconButton({ icon, label, className, ...rest }: Omit<ButtonProps, "children" | "icon"> & { icon: IconName; label: string }) {
  return <Button variant="ghost" className={`icon-only${className ? ` ${className}` : ""}`} aria-label={label} title={label} icon={icon} {...rest} />;
}

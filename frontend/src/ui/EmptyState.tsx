// What a view shows when its list is empty: an icon, a title, a line of text and
// the next action. Props: title, text?, icon? (IconName, default "info"), action?
// (a node, usually a primary Button), className?.
import type { ReactNode } from "react";
import { Icon, type IconName } from "./Icon";

export function EmptyState({ title, text, icon = "info", action, className }: {
  title: ReactNode;
  text?: ReactNode;
  icon?: IconName;
  action?: ReactNode;
  className?: string;
}) {
  return (
    <div className={`empty-state${className ? ` ${className}` : ""}`}>
      <Icon name={icon} size={32} className="empty-icon" />
      <div className="empty-title">{title}</div>
      {text && <div className="empty-text">{text}</div>}
      {action && <div className="empty-action">{action}</div>}
    </div>
  );
}

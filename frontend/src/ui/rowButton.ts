// A clickable row (a list item holding its own buttons) made usable by
// keyboard: it takes focus and Enter or Space activates it like a click.
import type { KeyboardEvent } from "react";

export interface RowButtonProps {
  role: "button";
  tabIndex: number;
  onClick(): void;
  onKeyDown(e: KeyboardEvent<HTMLElement>): void;
}

export function rowButton(activate: () => void): RowButtonProps {
  return {
    role: "button",
    tabIndex: 0,
    onClick: activate,
    onKeyDown: (e) => {
      // Keys typed into the row's own buttons and fields stay theirs.
      if (e.target !== e.currentTarget) return;
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        activate();
      }
    },
  };
}

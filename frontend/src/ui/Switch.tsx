// An on/off switch with its label. Props: checked, onChange(next), label, disabled,
// busy (shown as disabled while a change is in progress), help (a line under it),
// dataKey (a data-key attribute on the input, e.g. the .env key it edits).
// It is a checkbox with role "switch", so keyboard and assistive technology work.
import type { ReactNode } from "react";

export interface SwitchProps {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: ReactNode;
  disabled?: boolean;
  busy?: boolean;
  help?: ReactNode;
  className?: string;
  id?: string;
  dataKey?: string;
}

export function Switch({ checked, onChange, label, disabled, busy, help, className, id, dataKey }: SwitchProps) {
  return (
    <label className={`switch${disabled || busy ? " disabled" : ""}${className ? ` ${className}` : ""}`}>
      <input id={id} data-key={dataKey} type="checkbox" role="switch" checked={checked} aria-checked={checked} disabled={disabled || busy}
        onChange={(e) => onChange(e.target.checked)} />
      <span className="switch-track" aria-hidden="true"><span className="switch-thumb" /></span>
      <span className="switch-text">
        <span className="switch-label">{label}</span>
        {help && <span className="switch-help">{help}</span>}
      </span>
    </label>
  );
}

// A choice list. Props: value, options [{value, label}], onChange(value), label
// (optional; with one the select sits in a Field), help, disabled, dataKey (a data-key
// attribute on the select). A value that is
// not among the options shows the first option.
import type { ReactNode } from "react";
import { Field } from "./Field";

export interface SelectOption<V extends string = string> {
  value: V;
  label: ReactNode;
}

export interface SelectProps<V extends string = string> {
  value: string;
  options: ReadonlyArray<SelectOption<V>>;
  onChange: (value: V) => void;
  label?: ReactNode;
  help?: ReactNode;
  disabled?: boolean;
  id?: string;
  className?: string;
  dataKey?: string;
}

export function Select<V extends string = string>({ value, options, onChange, label, help, disabled, id, className, dataKey }: SelectProps<V>) {
  const shown = options.some((o) => o.value === value) ? value : (options[0]?.value ?? "");
  const select = (
    <select id={id} data-key={dataKey} className={`select${className ? ` ${className}` : ""}`} value={shown} disabled={disabled}
      onChange={(e) => onChange(e.target.value as V)}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>{o.label}</option>
      ))}
    </select>
  );
  return label === undefined ? select : <Field label={label} help={help}>{select}</Field>;
}

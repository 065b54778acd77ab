// Form fields with labels.
// <Field label help? error? hint?>{one control}</Field> ties the label, help and
// error to the control (id and aria-describedby are added unless the control has them).
// <TextField label value onChange(text) placeholder? help? type? …input props/> is the
// common text input built on it.
import { cloneElement, isValidElement, useId, type InputHTMLAttributes, type ReactElement, type ReactNode } from "react";

export interface FieldProps {
  label: ReactNode;
  help?: ReactNode;
  error?: ReactNode;
  className?: string;
  children: ReactElement<{ id?: string; "aria-describedby"?: string; "aria-invalid"?: boolean }>;
}

export function Field({ label, help, error, className, children }: FieldProps) {
  const auto = useId();
  const id = (isValidElement(children) && children.props.id) || auto;
  const helpId = help ? `${id}-help` : undefined;
  const errId = error ? `${id}-err` : undefined;
  const described = [children.props["aria-describedby"], helpId, errId].filter(Boolean).join(" ") || undefined;
  return (
    <div className={`field${error ? " invalid" : ""}${className ? ` ${className}` : ""}`}>
      <label className="field-label" htmlFor={id}>{label}</label>
      {cloneElement(children, { id, "aria-describedby": described, "aria-invalid": error ? true : undefined })}
      {help && <div className="field-help" id={helpId}>{help}</div>}
      {error && <div className="field-error" id={errId}>{error}</div>}
    </div>
  );
}

export interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "onChange" | "value"> {
  label: ReactNode;
  value: string;
  onChange: (text: string) => void;
  help?: ReactNode;
  error?: ReactNode;
}

export function TextField({ label, value, onChange, help, error, className, ...input }: TextFieldProps) {
  return (
    <Field label={label} help={help} error={error} className={className}>
      <input type="text" {...input} value={value} onChange={(e) => onChange(e.target.value)} />
    </Field>
  );
}

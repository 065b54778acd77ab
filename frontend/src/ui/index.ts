// Shared parts used by every view; see each file's head comment for its props.
import "./ui.css";

export { Button, IconButton, type ButtonProps } from "./Button";
export { Dialog, type DialogProps } from "./Dialog";
export { EmptyState } from "./EmptyState";
export { ErrorPanel, type ErrorPanelProps } from "./ErrorPanel";
export { ListState, ReadFailed, useReadState } from "./ReadFailed";
export { NoteLine, useNote, type Note } from "./useNote";
export { Field, TextField, type FieldProps, type TextFieldProps } from "./Field";
export { ICONS, Icon, type IconName } from "./Icon";
export { Select, type SelectOption, type SelectProps } from "./Select";
export { ServiceDown, ServiceStartProvider } from "./ServiceDown";
export { ServiceGate } from "./ServiceGate";
export { Switch, type SwitchProps } from "./Switch";
export { formatBytes, formatRelativeTime, formatShortAgo } from "./format";

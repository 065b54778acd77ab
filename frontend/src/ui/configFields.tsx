// Configuration page parts shared by the step pages of several views: the page props and the
// field widgets, each bound to one key of the `.env` draft.
import { useState, type ReactNode } from "react";
import { t, useT } from "../i18n";
import { Icon } from "./Icon";
import { Select } from "./Select";
import { Switch } from "./Switch";
import type { ServiceController } from "../service/control";
import type { EnvManager } from "../service/envManager";
import type { PageInfo } from "../service/hooks";
import type { OverlayPhase } from "../service/store";

/** What the configuration view hands each step page (built from the store hooks and the root's actions). */
export interface ConfigPageProps {
  view: PageInfo & {
    stepId: string;
    toggleViewDisabled: (id: string, off: boolean) => void;
    askConfirm: (message: string, onConfirm: () => void) => void;
  };
  env: EnvManager;
  envDraft: Record<string, string>;
  readWorkspaceFile: (path: string) => Promise<string>;
  writeWorkspaceFile: (path: string, content: string) => Promise<void>;
  /** Restarts the service so the configuration takes effect. */
  onRequestRestart: () => Promise<void>;
  restartService: () => Promise<void>;
  controller: ServiceController;
  skills: unknown[] | null;
  overlay: OverlayPhase;
  /** Footer "应用并重启" for a step. */
  applyAndRestart: (keys: string[]) => Promise<void>;
  wizardMode?: boolean;
  /** Told the saved endpoint lists each time the LLM editor reads them. */
  onListsLoaded?: (lists: { endpoints: unknown[]; compiler_endpoints: unknown[]; stt_endpoints: unknown[] }) => void;
}

/** A step page of the configuration view (plugged in by the shell). */
export type ConfigStep = (p: ConfigPageProps) => ReactNode;

export function TextField(p: {
  env: EnvManager; draft: Record<string, string>; k: string; label: string; placeholder?: string; help?: string; secret?: boolean;
}) {
  useT();
  const [shown, setShown] = useState(!!p.env.secretShown[p.k]);
  return (
    <label className="cfg-field" title={p.help ? `${p.help} (${p.k})` : p.k}>
      <span className="cfg-label">{p.label}</span>
      <span className="cfg-input-row">
        <input type={p.secret && !shown ? "password" : "text"} data-key={p.k} value={p.draft[p.k] ?? ""} placeholder={p.placeholder}
          autoComplete="off" spellCheck={false} onChange={(e) => p.env.setKey(p.k, e.target.value)} />
        {p.secret && (
          <button type="button" className="btn small" aria-label={t(shown ? "config.hide" : "config.show")}
            title={t(shown ? "config.hide" : "config.show")} onClick={() => {
              p.env.secretShown = { ...p.env.secretShown, [p.k]: !shown };
              setShown(!shown);
            }}><Icon name={shown ? "hide" : "show"} /></button>
        )}
      </span>
      {p.help && <span className="cfg-help">{p.help}</span>}
    </label>
  );
}

export const switchOn = (v: string | undefined, dflt: boolean) => (v === undefined ? dflt : v.trim().toLowerCase() === "true");

export function SwitchField(p: { env: EnvManager; draft: Record<string, string>; k: string; label: string; dflt: boolean; help?: string }) {
  return (
    <div className="cfg-switch" title={p.k}>
      <Switch id={`cfg-${p.k}`} dataKey={p.k} checked={switchOn(p.draft[p.k], p.dflt)} label={p.label} help={p.help}
        onChange={(on) => p.env.setKey(p.k, on ? "true" : "false")} />
    </div>
  );
}

export function ChoiceField(p: {
  env: EnvManager; draft: Record<string, string>; k: string; label: string; options: Array<{ value: string; label: string }>;
}) {
  return (
    <div className="cfg-field" title={p.k}>
      <Select dataKey={p.k} label={p.label} value={p.draft[p.k] ?? ""} options={p.options} onChange={(v) => p.env.setKey(p.k, v)} />
    </div>
  );
}

// Installed skills: filter, enable switches with save/discard, settings, content and uninstall.
import { useState } from "react";
import { AlertTriangle, ChevronDown, ChevronRight, Eye, EyeOff, FileText, Trash2 } from "lucide-react";
import { useT } from "../../i18n";
import { toastError, toastSuccess } from "../../platform";
import { EmptyNote } from "../../ui/ViewFrame";
import { ReadFailed } from "../../ui/ReadFailed";
import {
  errorKindText, isInstalledFrom, localized, matchesFilter, saveEnabled, settingsComplete, settingsToSave, skillKey, skillsFile,
  type Skill, type SkillSetting, type SkillsCtx, type SkillsDeps,
} from "./skills";
import { isStale, type ConnectionStamp } from "../../service/backend/connection";

export interface InstalledListProps {
  skills: Skill[];
  /** The list could not be read. */
  unknown?: boolean;
  /** Reads the list again. */
  onRetry: () => void;
  enabled: Record<string, boolean>;
  changed: boolean;
  highlight: string | null;
  lang: string;
  deps: SkillsDeps;
  ctx: SkillsCtx;
  /** The connection the list was read under. */
  listStamp?: ConnectionStamp | null;
  envDraft: Record<string, string>;
  onEnvChange: (key: string, value: string) => void;
  onSaveEnvKeys: (keys: string[]) => Promise<void>;
  setEnabled: (key: string, on: boolean) => void;
  onDiscard: () => void;
  onSaved: () => void;
  onBanner: (text: string | null) => void;
  onEdit: (s: Skill) => void;
  onUninstall: (s: Skill) => void;
}


export function InstalledList(p: InstalledListProps) {
  const t = useT();
  const [filter, setFilter] = useState("");
  const [open, setOpen] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const shown = p.skills.filter((s) => matchesFilter(s, filter));

  const save = async () => {
    setSaving(true);
    try {
      await saveEnabled(p.deps, p.ctx, skillsFile(p.skills, p.enabled), p.listStamp ?? null);
      toastSuccess(t("skills.saved"));
      p.onSaved();
    } catch (e) {
      if (isStale(e)) return;
      p.onBanner(errorKindText(e, "save"));
      toastError(e);
    } finally {
      setSaving(false);
    }
  };
  const saveSettings = async (s: Skill) => {
    const { keys, defaults } = settingsToSave(s, p.envDraft);
    for (const [k, v] of Object.entries(defaults)) p.onEnvChange(k, v);
    try {
      await p.onSaveEnvKeys(keys);
      toastSuccess(t("skills.settingsSaved"));
      p.onSaved();
    } catch (e) {
      if (isStale(e)) return;
      toastError(e);
    }
  };

  return (
    <div className="sk-installed">
      <input className="sk-filter" value={filter} placeholder={t("skills.filter")} onChange={(e) => setFilter(e.target.value)} />
      {p.changed && (
        <div className="banner warn sk-savebar">
          <span className="grow">{t("skills.unsaved")}</span>
          <button type="button" className="btn" onClick={p.onDiscard}>{t("skills.discard")}</button>
          <button type="button" className="btn primary" data-action="skills-save" disabled={saving} onClick={() => void save()}>{t("skills.save")}</button>
        </div>
      )}
      {p.unknown ? <ReadFailed title={t("skills.unknown")} error="" onRetry={p.onRetry} /> : shown.length === 0 && <EmptyNote text={t("skills.empty")} />}
      <div className="vf-list">
        {shown.map((s) => {
          const key = skillKey(s);
          const l = localized(s, p.lang);
          const on = p.enabled[key] !== false;
          const hasConfig = (s.config ?? []).length > 0;
          const complete = settingsComplete(s, p.envDraft);
          return (
            <div key={key} className={`vf-card sk-card${isInstalledFrom(s, p.highlight) ? " highlight" : ""}`} data-skill={key}>
              <div className="row">
                {hasConfig ? (
                  <button type="button" className="link" onClick={() => setOpen(open === key ? null : key)} aria-expanded={open === key}>
                    {open === key ? <ChevronDown size={16} /> : <ChevronRight size={16} />}
                  </button>
                ) : <span className="sk-gap" />}
                <strong>{l.name}</strong>
                {s.system && <span className="vf-badge gray">{t("skills.system")}</span>}
                {s.category && <span className="vf-badge">{s.category}</span>}
                {hasConfig && !complete && <span className="vf-badge warn" title={t("skills.settingsIncomplete")}><AlertTriangle size={11} /></span>}
                <span className="grow" />
                {!s.system && (
                  <label className="switch-row" title={t(on ? "skills.enabled" : "skills.disabled")}>
                    <input type="checkbox" checked={on} onChange={(e) => p.setEnabled(key, e.target.checked)} />
                  </label>
                )}
                <button type="button" className="btn" title={t("skills.edit")} onClick={() => p.onEdit(s)}><FileText size={14} /></button>
                {!s.system && (
                  <button type="button" className="btn" data-action="uninstall" title={t("skills.uninstall")} onClick={() => p.onUninstall(s)}><Trash2 size={14} /></button>
                )}
              </div>
              {l.description && <div className="muted sk-desc">{l.description}</div>}
              {open === key && hasConfig && (
                <div className="sk-settings vf-form">
                  {(s.config ?? []).map((c) => (
                    <SettingField key={c.key} c={c} value={p.envDraft[c.key] ?? ""} onChange={(v) => p.onEnvChange(c.key, v)} />
                  ))}
                  <span />
                  <div><button type="button" className="btn primary" onClick={() => void saveSettings(s)}>{t("skills.saveSettings")}</button></div>
                </div>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function SettingField({ c, value, onChange }: { c: SkillSetting; value: string; onChange: (v: string) => void }) {
  const t = useT();
  const [shown, setShown] = useState(false);
  const id = `sk-set-${c.key}`;
  const label = (
    <label htmlFor={id} title={c.help}>
      {c.label || c.key}
      {c.required && <span className="error-text"> *</span>}
    </label>
  );
  const input = (() => {
    switch (c.type) {
      case "bool":
        return <input id={id} type="checkbox" checked={value === "true"} onChange={(e) => onChange(e.target.checked ? "true" : "false")} />;
      case "number":
        return <input id={id} type="number" min={c.min} max={c.max} value={value} placeholder={c.default?.toString()} onChange={(e) => onChange(e.target.value)} />;
      case "select":
        return (
          <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
            <option value="" />
            {(c.options ?? []).map((o) => {
              const v = typeof o === "string" ? o : o.value;
              return <option key={v} value={v}>{typeof o === "string" ? o : o.label ?? o.value}</option>;
            })}
          </select>
        );
      case "secret":
        return (
          <span className="row">
            <input id={id} type={shown ? "text" : "password"} value={value} autoComplete="off" onChange={(e) => onChange(e.target.value)} />
            <button type="button" className="btn" title={t(shown ? "skills.hide" : "skills.show")} onClick={() => setShown(!shown)}>
              {shown ? <EyeOff size={14} /> : <Eye size={14} />}
            </button>
          </span>
        );
      default:
        return <input id={id} value={value} placeholder={c.default?.toString()} onChange={(e) => onChange(e.target.value)} />;
    }
  })();
  return (
    <>
      {label}
      {input}
    </>
  );
}

// The editor dialog of one agent profile.
import { useState } from "react";
import { useT } from "../../i18n";
import { Button, Dialog } from "../../ui";
import type { TextKey } from "../../i18n/keys";
import { AgentIcon } from "../../ui/AgentIcon";
import {
  ICON_GROUPS, LINE_ICONS, SKILLS_MODES, SVG_PREFIX, agentIdFromName, endpointSelectable, validateForm,
  type Category, type ModelChoice, type ProfileForm, type SkillChoice,
} from "./agentManager";

export interface AgentEditorProps {
  initial: ProfileForm;
  isNew: boolean;
  categories: Category[];
  skills: SkillChoice[];
  models: ModelChoice[];
  categoryLabel: (c: Category) => string;
  onCancel: () => void;
  /** Saves; a rejection's text is shown in the dialog, which stays open. */
  onSave: (f: ProfileForm) => Promise<void>;
}

export function AgentEditor(p: AgentEditorProps) {
  const t = useT();
  const [f, setF] = useState<ProfileForm>(p.initial);
  const [idTouched, setIdTouched] = useState(!p.isNew);
  const [iconGroup, setIconGroup] = useState("common");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<ProfileForm>) => setF((x) => ({ ...x, ...patch }));

  const onName = (name: string) => set(idTouched ? { name } : { name, id: agentIdFromName(name) });
  const toggleSkill = (id: string) => set({ skills: f.skills.includes(id) ? f.skills.filter((s) => s !== id) : [...f.skills, id] });
  const submit = async () => {
    const bad = validateForm(f, p.isNew);
    if (bad) {
      setError(t(`agentManager.${bad}`));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await p.onSave(f);
    } catch (e) {
      // Not saved: the dialog stays, with what was typed and why.
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  const icons = iconGroup === "line" ? LINE_ICONS.map((n) => SVG_PREFIX + n) : ICON_GROUPS.find((g) => g.key === iconGroup)?.icons ?? [];
  // The picker is one tab stop (the chosen icon, else the first); the arrows move and choose.
  const tabStop = icons.includes(f.icon) ? f.icon : icons[0];
  const onIconKey = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const at = icons.indexOf((e.target as HTMLElement).dataset.icon ?? "");
    if (at < 0) return;
    const step: Record<string, number> = { ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1, Home: 0, End: icons.length - 1 };
    const next = step[e.key];
    if (next === undefined) return;
    e.preventDefault();
    const ic = icons[(next + icons.length) % icons.length];
    set({ icon: ic });
    e.currentTarget.querySelector<HTMLElement>(`[data-icon="${CSS.escape(ic)}"]`)?.focus();
  };

  return (
    <Dialog title={t(p.isNew ? "agentManager.editorNew" : "agentManager.editorEdit")} onClose={p.onCancel} id="am-editor"
      className="am-editor" size="large" closeOnBackdrop={false}
      footer={
        <>
          <Button onClick={p.onCancel}>{t("common.cancel")}</Button>
          <Button variant="primary" id="am-save" busy={busy} disabled={!f.name.trim()} onClick={() => void submit()}>
            {t("common.save")}
          </Button>
        </>
      }>
        <label className="am-field">
          <span>{t("agentManager.name")}</span>
          <input id="am-name" autoFocus value={f.name} onChange={(e) => onName(e.target.value)} />
        </label>
        <label className="am-field">
          <span>{t("agentManager.id")}</span>
          <input id="am-id" value={f.id} disabled={!p.isNew} placeholder={t("agentManager.idHint")}
            onChange={(e) => { setIdTouched(true); set({ id: e.target.value }); }} />
        </label>
        <label className="am-field">
          <span>{t("agentManager.description")}</span>
          <input id="am-description" value={f.description} onChange={(e) => set({ description: e.target.value })} />
        </label>
        <div className="am-field">
          <span>{t("agentManager.icon")}</span>
          <div className="am-icon-tabs">
            {[...ICON_GROUPS.map((g) => g.key), "line"].map((k) => (
              <button key={k} type="button" className={`btn small${k === iconGroup ? " primary" : ""}`} onClick={() => setIconGroup(k)}>
                {t(`agentManager.iconGroups.${k}` as TextKey)}
              </button>
            ))}
          </div>
          <div className="am-icons" role="radiogroup" aria-label={t("agentManager.icon")} onKeyDown={onIconKey}>
            {icons.map((ic) => (
              <button key={ic} type="button" className={`am-icon-btn${ic === f.icon ? " active" : ""}`} aria-label={ic}
                role="radio" aria-checked={ic === f.icon} tabIndex={ic === tabStop ? 0 : -1} data-icon={ic} onClick={() => set({ icon: ic })}>
                <AgentIcon icon={ic} size={18} />
              </button>
            ))}
          </div>
        </div>
        <div className="am-row">
          <label className="am-field">
            <span>{t("agentManager.color")}</span>
            <input type="color" value={f.color} onChange={(e) => set({ color: e.target.value })} />
          </label>
          <label className="am-field">
            <span>{t("agentManager.category")}</span>
            <select id="am-category" value={f.category ?? ""} onChange={(e) => set({ category: e.target.value || null })}>
              <option value="">{t("agentManager.noCategory")}</option>
              {p.categories.map((c) => <option key={c.id} value={c.id}>{p.categoryLabel(c)}</option>)}
            </select>
          </label>
          <label className="am-field">
            <span>{t("agentManager.endpoint")}</span>
            <select id="am-endpoint" value={f.preferred_endpoint ?? ""} onChange={(e) => set({ preferred_endpoint: e.target.value || null })}>
              <option value="">{t("agentManager.endpointAuto")}</option>
              {p.models.map((m) => (
                <option key={m.name} value={m.name} disabled={!endpointSelectable(m)}>
                  {endpointSelectable(m) ? "" : "⚠ "}{m.name}{m.model ? ` (${m.model})` : ""}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="am-field">
          <span>{t("agentManager.skills")}</span>
          <div className="am-row">
            {SKILLS_MODES.map((m) => (
              <label key={m} className="switch-row">
                <input type="radio" name="am-skills-mode" checked={f.skills_mode === m} onChange={() => set({ skills_mode: m })} />
                <span>{t(`agentManager.skillsMode.${m}`)}</span>
              </label>
            ))}
          </div>
          {f.skills_mode !== "all" && (
            <div className="am-skills">
              {p.skills.map((s) => (
                <label key={s.id} className="switch-row">
                  <input type="checkbox" checked={f.skills.includes(s.id)} onChange={() => toggleSkill(s.id)} />
                  <span>{s.name}</span>
                </label>
              ))}
            </div>
          )}
        </div>
        <label className="am-field">
          <span>{t("agentManager.customPrompt")}</span>
          <textarea id="am-prompt" rows={4} value={f.custom_prompt} onChange={(e) => set({ custom_prompt: e.target.value })} />
        </label>
        {error && <p className="am-error" id="am-editor-error">{error}</p>}
    </Dialog>
  );
}

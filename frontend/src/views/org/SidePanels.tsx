// Edge properties and organisation settings.
import { t, type TextKey } from "../../i18n";
import { EdgeType, Organization, OrgEdge } from "./graph";
import { CORE_TEMPLATES, PERSONA_PRESETS } from "./templates";

const EDGE_TYPES: EdgeType[] = ["hierarchy", "collaborate", "escalate", "consult"];

export function EdgePanel(p: { edge: OrgEdge; patch(x: Partial<OrgEdge>): void; commit(): void }) {
  const e = p.edge;
  // A number field starts afresh (its key changes) when the edge or the stored value changes.
  const numKey = (field: "priority" | "bandwidth_limit") => `${e.id}-${field}-${e[field]}`;
  const num = (field: "priority" | "bandwidth_limit", min: number, fallback: number) => ({
    type: "number",
    min,
    defaultValue: String(e[field]),
    onBlur: (ev: React.FocusEvent<HTMLInputElement>) => {
      const v = Math.trunc(Number(ev.target.value));
      p.patch({ [field]: Number.isFinite(v) && ev.target.value.trim() !== "" ? Math.max(min, v) : fallback });
      p.commit();
    },
  });
  return (
    <aside className="org-panel org-form">
      <label className="field">
        <span className="field-label">{t("org.edge.type")}</span>
        <select
          value={e.edge_type}
          onChange={(ev) => {
            p.patch({ edge_type: ev.target.value as EdgeType });
            p.commit();
          }}
        >
          {EDGE_TYPES.map((x) => (
            <option key={x} value={x}>
              {t(`org.edgeTypes.${x}` as TextKey)}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span className="field-label">{t("org.edge.label")}</span>
        <input value={e.label} onChange={(ev) => p.patch({ label: ev.target.value })} onBlur={p.commit} />
      </label>
      <label>
        <input
          type="checkbox"
          checked={e.bidirectional}
          onChange={(ev) => {
            p.patch({ bidirectional: ev.target.checked });
            p.commit();
          }}
        />{" "}
        {t("org.edge.bidirectional")}
      </label>
      <label className="field">
        <span className="field-label">{t("org.edge.priority")}</span>
        <input key={numKey("priority")} {...num("priority", 0, 0)} />
      </label>
      <label className="field">
        <span className="field-label">{t("org.edge.bandwidth")}</span>
        <input key={numKey("bandwidth_limit")} {...num("bandwidth_limit", 1, 60)} />
      </label>
    </aside>
  );
}

export function OrgSettings(p: {
  org: Organization;
  patch(x: Partial<Organization>): void;
  commit(): void;
  confirm(text: string): Promise<boolean>;
}) {
  const o = p.org;
  const persona = o.user_persona;
  const setPersona = (x: Partial<typeof persona>) => p.patch({ user_persona: { ...persona, ...x } });
  return (
    <aside className="org-panel org-form">
      <h3>{t("org.settings.title")}</h3>
      <label className="field">
        <span className="field-label">{t("org.settings.name")}</span>
        <input value={o.name} onChange={(e) => p.patch({ name: e.target.value })} onBlur={p.commit} />
      </label>
      <label className="field">
        <span className="field-label">{t("org.settings.description")}</span>
        <textarea rows={2} value={o.description} onChange={(e) => p.patch({ description: e.target.value })} onBlur={p.commit} />
      </label>
      <div className="field">
        <span className="field-label">{t("org.settings.mode")}</span>
        {(["command", "autonomous"] as const).map((m) => (
          <label key={m} className="org-radio">
            <input
              type="radio"
              name="org-mode"
              checked={o.operation_mode === m}
              onChange={() => {
                p.patch({ operation_mode: m });
                p.commit();
              }}
            />
            <span>
              <strong>{t(m === "command" ? "org.settings.modeCommand" : "org.settings.modeAutonomous")}</strong>
              <small className="muted"> {t(m === "command" ? "org.settings.modeCommandHint" : "org.settings.modeAutonomousHint")}</small>
            </span>
          </label>
        ))}
      </div>
      <div className="field">
        <span className="field-label">{t("org.settings.coreBusiness")}</span>
        <div className="org-chips">
          {CORE_TEMPLATES.map((tpl) => (
            <button
              key={tpl.key}
              type="button"
              className="chip"
              onClick={async () => {
                if (o.core_business.trim() && !(await p.confirm(t("org.settings.overwrite")))) return;
                p.patch({ core_business: tpl.text });
                p.commit();
              }}
            >
              {t(`org.coreTemplates.${tpl.key}` as TextKey)}
            </button>
          ))}
        </div>
        <textarea rows={6} value={o.core_business} onChange={(e) => p.patch({ core_business: e.target.value })} onBlur={p.commit} />
      </div>
      <div className="field">
        <span className="field-label">{t("org.settings.persona")}</span>
        <div className="org-chips">
          {PERSONA_PRESETS.map((pr) => (
            <button
              key={pr.key}
              type="button"
              className="chip"
              onClick={() => {
                setPersona({ title: pr.title });
                p.commit();
              }}
            >
              {t(`org.personaPresets.${pr.key}` as TextKey)}
            </button>
          ))}
        </div>
        <input aria-label={t("org.settings.personaTitle")} placeholder={t("org.settings.personaTitle")} value={persona.title} onChange={(e) => setPersona({ title: e.target.value })} onBlur={p.commit} />
        <input aria-label={t("org.settings.personaName")} placeholder={t("org.settings.personaName")} value={persona.display_name} onChange={(e) => setPersona({ display_name: e.target.value })} onBlur={p.commit} />
        <textarea aria-label={t("org.settings.personaDescription")} placeholder={t("org.settings.personaDescription")} rows={2} value={persona.description} onChange={(e) => setPersona({ description: e.target.value })} onBlur={p.commit} />
      </div>
      <label>
        <input
          type="checkbox"
          checked={o.heartbeat_enabled}
          onChange={(e) => {
            p.patch({ heartbeat_enabled: e.target.checked });
            p.commit();
          }}
        />{" "}
        {t("org.settings.heartbeat")}
      </label>
      {o.heartbeat_enabled && (
        <label className="field">
          <span className="field-label">{t("org.settings.heartbeatInterval")}</span>
          <input
            type="number"
            min={60}
            key={`hb-${o.heartbeat_interval_s}`}
            defaultValue={String(o.heartbeat_interval_s)}
            onBlur={(e) => {
              const v = Math.trunc(Number(e.target.value));
              p.patch({ heartbeat_interval_s: Number.isFinite(v) && v > 0 ? v : o.heartbeat_interval_s });
              p.commit();
            }}
          />
        </label>
      )}
      <label>
        <input
          type="checkbox"
          checked={o.standup_enabled}
          onChange={(e) => {
            p.patch({ standup_enabled: e.target.checked });
            p.commit();
          }}
        />{" "}
        {t("org.settings.standup")}
      </label>
    </aside>
  );
}

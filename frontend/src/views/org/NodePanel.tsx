// Property panel of the selected node: overview, identity, capabilities and, live, tasks.
import { useEffect, useMemo, useRef, useState } from "react";
import { MessageSquare, Sparkles, Upload } from "lucide-react";
import { t, type TextKey } from "../../i18n";
import { clampNodeField, OrgNode, suggestTools, TOOL_GROUPS } from "./graph";
import { OrgApi } from "./api";
import { NodeLive } from "./liveSession";
import { OrgAvatar, PRESET_AVATARS } from "./avatars";
import { newestFor } from "../../service/newestOnly";

type Tab = "overview" | "identity" | "capabilities" | "tasks";
const MAX_AVATAR = 2 * 1024 * 1024;
const AVATAR_TYPES = ["image/png", "image/jpeg", "image/webp", "image/svg+xml"];

export interface Choices {
  mcp: string[];
  skills: string[];
  profiles: Array<{ id: string; name: string }>;
}

export interface NodePanelProps {
  orgId: string;
  node: OrgNode;
  api: OrgApi;
  live: boolean;
  liveData: NodeLive | null;
  choices: Choices;
  patch(p: Partial<OrgNode>): void;
  commit(): void;
  talk(): void;
  error(text: string): void;
}

function Field(props: { label: string; children: React.ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">{props.label}</span>
      {props.children}
    </label>
  );
}

function List({ value }: { value: unknown }) {
  const items = Array.isArray(value) ? value : value && typeof value === "object" ? Object.values(value) : [];
  if (!items.length) return <div className="muted">—</div>;
  return (
    <ul className="org-mini-list">
      {items.slice(0, 30).map((x, i) => (
        <li key={i}>{typeof x === "string" ? x : String((x as Record<string, unknown>).title ?? (x as Record<string, unknown>).content ?? (x as Record<string, unknown>).event_type ?? JSON.stringify(x))}</li>
      ))}
    </ul>
  );
}

export function NodePanel(p: NodePanelProps) {
  const [tab, setTab] = useState<Tab>("overview");
  const [preview, setPreview] = useState<string | null>(null);
  const [tasks, setTasks] = useState<{ assigned?: unknown; delegated?: unknown; plan?: unknown } | null>(null);
  const n = p.node;
  // Loads are keyed by the node they are for: a late answer for the node before never shows under this one.
  const nodeKey = `${p.orgId}\n${n.id}`;
  const shownKey = useRef(nodeKey);
  shownKey.current = nodeKey;
  const loads = useMemo(() => {
    const current = () => shownKey.current;
    return {
      tasks: newestFor(current, (_k: string, org: string, node: string) =>
        Promise.all([p.api.nodeTasks(org, node).catch(() => null), p.api.activePlan(org, node).catch(() => null)])),
      preview: newestFor(current, (_k: string, org: string, node: string) => p.api.promptPreview(org, node)),
    };
  }, [p.api]);
  useEffect(() => {
    setPreview(null);
    setTasks(null);
  }, [nodeKey]);
  useEffect(() => {
    if (tab !== "tasks" || !p.live) return;
    void loads.tasks(nodeKey, p.orgId, n.id).then((r) => {
      if (!r) return;
      const [t1, plan] = r.value;
      setTasks({ ...((t1 as object) ?? {}), plan });
    });
  }, [tab, nodeKey, p.live, loads]);

  const text = (field: keyof OrgNode) => ({
    value: String(n[field] ?? ""),
    onChange: (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => p.patch({ [field]: e.target.value } as Partial<OrgNode>),
    onBlur: p.commit,
  });
  // A number field starts afresh (its key changes) when the node or the stored value changes.
  const numKey = (field: Parameters<typeof clampNodeField>[0]) => `${n.id}-${field}-${n[field]}`;
  const num = (field: Parameters<typeof clampNodeField>[0]) => ({
    type: "number",
    defaultValue: String(n[field]),
    onBlur: (e: React.FocusEvent<HTMLInputElement>) => {
      p.patch({ [field]: clampNodeField(field, e.target.value) } as Partial<OrgNode>);
      p.commit();
    },
  });
  const toggle = (field: keyof OrgNode) => ({
    type: "checkbox",
    checked: !!n[field],
    onChange: (e: React.ChangeEvent<HTMLInputElement>) => {
      p.patch({ [field]: e.target.checked } as Partial<OrgNode>);
      p.commit();
    },
  });
  const toggleIn = (field: "external_tools" | "mcp_servers" | "skills", v: string, on: boolean) => {
    const cur = new Set(n[field]);
    if (on) cur.add(v);
    else cur.delete(v);
    p.patch({ [field]: [...cur] } as Partial<OrgNode>);
    p.commit();
  };

  async function upload(file: File) {
    if (file.size > MAX_AVATAR || !AVATAR_TYPES.includes(file.type)) {
      window.alert(t("org.node.avatarTooLarge"));
      return;
    }
    try {
      const r = await p.api.uploadAvatar(file);
      p.patch({ avatar: r.url });
      p.commit();
    } catch (e) {
      p.error(t("org.node.uploadFailed", { error: e instanceof Error ? e.message : String(e) }));
    }
  }

  async function loadPreview() {
    try {
      const r = await loads.preview(nodeKey, p.orgId, n.id);
      if (r) setPreview(r.value || "");
    } catch (e) {
      setPreview(String(e).includes("404") || String(e).includes("HTTP") ? t("org.node.previewFailedSave") : t("org.node.previewFailed"));
    }
  }

  const tabs: Tab[] = p.live ? ["overview", "tasks", "capabilities", "identity"] : ["overview", "identity", "capabilities"];
  return (
    <aside className="org-panel" aria-label={n.role_title}>
      <div className="org-tabs" role="tablist">
        {tabs.map((x) => (
          <button key={x} type="button" role="tab" aria-selected={tab === x} className={tab === x ? "active" : ""} onClick={() => setTab(x)}>
            {t(`org.tabs.${x}` as TextKey)}
          </button>
        ))}
      </div>
      {tab === "overview" && (
        <div className="org-form">
          <div className="field">
            <span className="field-label">{t("org.node.avatar")}</span>
            <div className="org-avatar-choice" role="radiogroup" aria-label={t("org.node.avatarPresets")}>
              <OrgAvatar src={n.avatar} size={36} />
              {PRESET_AVATARS.map((a) => (
                <button
                  key={a.id}
                  type="button"
                  role="radio"
                  aria-checked={n.avatar === a.id}
                  aria-label={t("org.node.avatarPreset", { n: PRESET_AVATARS.indexOf(a) + 1 })}
                  className={`org-avatar-option${n.avatar === a.id ? " active" : ""}`}
                  data-avatar={a.id}
                  onClick={() => {
                    p.patch({ avatar: a.id });
                    p.commit();
                  }}
                >
                  <OrgAvatar src={a.id} size={24} />
                </button>
              ))}
            </div>
            <label className="btn btn-small">
              <Upload size={14} /> {t("org.node.upload")}
              <input type="file" hidden accept={AVATAR_TYPES.join(",")} onChange={(e) => e.target.files?.[0] && void upload(e.target.files[0])} />
            </label>
          </div>
          <Field label={t("org.node.title")}>
            <input {...text("role_title")} />
          </Field>
          <Field label={t("org.node.source")}>
            <select
              value={n.agent_source}
              onChange={(e) => {
                const v = e.target.value;
                p.patch({ agent_source: v, agent_profile_id: v.startsWith("ref:") ? v.slice(4) : null });
                p.commit();
              }}
            >
              <option value="local">{t("org.node.sourceLocal")}</option>
              {p.choices.profiles.map((pr) => (
                <option key={pr.id} value={`ref:${pr.id}`}>
                  {t("org.node.sourceRef")}: {pr.name}
                </option>
              ))}
            </select>
          </Field>
          <Field label={t("org.node.goal")}>
            <textarea rows={2} {...text("role_goal")} />
          </Field>
          <Field label={t("org.node.backstory")}>
            <textarea rows={3} placeholder={t("org.node.backstoryPlaceholder")} {...text("role_backstory")} />
          </Field>
          <Field label={t("org.node.department")}>
            <input {...text("department")} />
          </Field>
          <Field label={t("org.node.level")}>
            <input key={numKey("level")} min={0} {...num("level")} />
          </Field>
          {p.live && p.liveData && (
            <div className="org-live-node">
              <h4>{t("org.liveUi.feed")}</h4>
              <List value={p.liveData.events} />
              <h4>{t("org.liveUi.messages")}</h4>
              <List value={p.liveData.messages} />
              <h4>{t("org.liveUi.schedules")}</h4>
              <List value={p.liveData.schedules} />
              <h4>{t("org.liveUi.thinking")}</h4>
              <List value={p.liveData.thinking} />
            </div>
          )}
          <button type="button" className="btn" onClick={p.talk}>
            <MessageSquare size={14} /> {t("org.node.talk")}
          </button>
        </div>
      )}
      {tab === "identity" && (
        <div className="org-form">
          <p className="muted">{t("org.node.identityNote")}</p>
          <Field label={t("org.node.customPrompt")}>
            <textarea rows={6} {...text("custom_prompt")} />
          </Field>
          <button type="button" className="btn" onClick={() => void loadPreview()}>
            {t("org.node.preview")}
          </button>
          {preview !== null && <pre className="org-preview">{preview}</pre>}
        </div>
      )}
      {tab === "capabilities" && (
        <div className="org-form">
          <div className="field">
            <span className="field-label">{t("org.node.toolGroups")}</span>
            <div className="org-checks">
              {TOOL_GROUPS.map((g) => (
                <label key={g}>
                  <input type="checkbox" checked={n.external_tools.includes(g)} onChange={(e) => toggleIn("external_tools", g, e.target.checked)} />
                  {t(`org.tools.${g}` as TextKey)}
                </label>
              ))}
            </div>
            <small className="muted">{t("org.node.toolHint")}</small>
            <button
              type="button"
              className="btn btn-small"
              onClick={() => {
                p.patch({ external_tools: suggestTools(n.role_title) });
                p.commit();
              }}
            >
              <Sparkles size={14} /> {t("org.node.suggest")}
            </button>
          </div>
          <div className="field">
            <span className="field-label">{t("org.node.mcp")}</span>
            <div className="org-checks">
              {p.choices.mcp.map((m) => (
                <label key={m}>
                  <input type="checkbox" checked={n.mcp_servers.includes(m)} onChange={(e) => toggleIn("mcp_servers", m, e.target.checked)} />
                  {m}
                </label>
              ))}
            </div>
          </div>
          <div className="field">
            <span className="field-label">{t("org.node.skills")}</span>
            <label>
              <input
                type="checkbox"
                checked={n.skills_mode === "all"}
                onChange={(e) => {
                  p.patch({ skills_mode: e.target.checked ? "all" : "selected" });
                  p.commit();
                }}
              />
              {t("org.node.skillsAll")}
            </label>
            {n.skills_mode !== "all" && (
              <div className="org-checks">
                {p.choices.skills.map((s) => (
                  <label key={s}>
                    <input type="checkbox" checked={n.skills.includes(s)} onChange={(e) => toggleIn("skills", s, e.target.checked)} />
                    {s}
                  </label>
                ))}
              </div>
            )}
          </div>
          <Field label={t("org.node.endpoint")}>
            <input
              value={n.preferred_endpoint ?? ""}
              placeholder={t("org.node.endpointDefault")}
              onChange={(e) => p.patch({ preferred_endpoint: e.target.value || null })}
              onBlur={p.commit}
            />
          </Field>
          <div className="field">
            <span className="field-label">{t("org.node.permissions")}</span>
            <label><input {...toggle("can_delegate")} /> {t("org.node.canDelegate")}</label>
            <label><input {...toggle("can_escalate")} /> {t("org.node.canEscalate")}</label>
            <label><input {...toggle("can_request_scaling")} /> {t("org.node.canScale")}</label>
          </div>
          <Field label={t("org.node.concurrency")}>
            <input key={numKey("max_concurrent_tasks")} min={1} {...num("max_concurrent_tasks")} />
          </Field>
          <Field label={t("org.node.timeout")}>
            <input key={numKey("timeout_s")} min={30} {...num("timeout_s")} />
          </Field>
          <label><input {...toggle("auto_clone_enabled")} /> {t("org.node.autoClone")}</label>
          {n.auto_clone_enabled && (
            <>
              <Field label={t("org.node.cloneThreshold")}>
                <input key={numKey("auto_clone_threshold")} min={2} {...num("auto_clone_threshold")} />
              </Field>
              <Field label={t("org.node.cloneMax")}>
                <input key={numKey("auto_clone_max")} min={1} max={5} {...num("auto_clone_max")} />
              </Field>
            </>
          )}
          <label><input {...toggle("ephemeral")} /> {t("org.node.ephemeral")}</label>
        </div>
      )}
      {tab === "tasks" && (
        <div className="org-form">
          <h4>{t("org.liveUi.tasksAssigned")}</h4>
          <List value={tasks?.assigned} />
          <h4>{t("org.liveUi.tasksDelegated")}</h4>
          <List value={tasks?.delegated} />
          <h4>{t("org.liveUi.activePlan")}</h4>
          {tasks?.plan && typeof tasks.plan === "object" && "task_id" in (tasks.plan as object) ? (
            <pre className="org-preview">{JSON.stringify(tasks.plan, null, 2)}</pre>
          ) : (
            <div className="muted">—</div>
          )}
        </div>
      )}
    </aside>
  );
}

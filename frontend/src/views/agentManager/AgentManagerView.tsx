// Agent manager: profiles by category, editor, hide/restore/reset, export, import and categories.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Download, EyeOff, Pencil, Plus, RefreshCw, RotateCcw, Trash2, Upload, X } from "lucide-react";
import { IS_DESKTOP, askConfirm, saveFileDialog } from "../../platform";
import { backendRequest, boundToConnection } from "../../service/backend";
import { t as tt, useT } from "../../i18n";
import type { TextKey } from "../../i18n/keys";
import { ServiceDown } from "../../ui/ServiceDown";
import { ListState, useReadState } from "../../ui/ReadFailed";
import { NoteLine, useNote } from "../../ui/useNote";
import { ServiceGate } from "../../ui/ServiceGate";
import { AgentEditor } from "./AgentEditor";
import { AgentIcon } from "../../ui/AgentIcon";
import {
  BUILTIN_CATEGORIES, DEFAULT_COLOR, createCategory, deleteCategory, deleteProfile, exportBatch, exportOne, formOf, importPackage,
  listCategories, listModels, listProfiles, listSkills, newProfileForm, resetProfile, saveProfile, setHidden, splitProfiles,
  type AgentApi, type Category, type ExportTarget, type Fetch, type ModelChoice, type Profile, type ProfileForm, type SkillChoice,
} from "./agentManager";
import "./agentManager.css";
import { isStale } from "../../service/backend/connection";

export interface AgentManagerViewProps {
  apiBaseUrl: string;
  visible: boolean;
  multiAgentEnabled: boolean;
  serviceRunning: boolean;
  onStartService?: () => void;
  fetchImpl?: Fetch;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function downloadText(fileName: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

const exportTarget: ExportTarget = {
  isDesktop: IS_DESKTOP,
  saveDialog: (title, defaultName) => saveFileDialog({ title, defaultPath: defaultName, filters: [{ name: "JSON", extensions: ["json"] }] }),
  download: downloadText,
};

export function categoryLabel(c: Category): string {
  return BUILTIN_CATEGORIES.includes(c.id) ? tt(`agentManager.categories.${c.id}` as TextKey) : c.label || c.id;
}

export function AgentManagerView(p: AgentManagerViewProps) {
  const t = useT();
  const api: AgentApi = useMemo(() => ({ base: p.apiBaseUrl || "http://127.0.0.1:18901", request: boundToConnection(p.fetchImpl ?? backendRequest) }), [p.apiBaseUrl, p.fetchImpl]);
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [categories, setCategories] = useState<Category[]>([]);
  const [skills, setSkills] = useState<SkillChoice[]>([]);
  const [models, setModels] = useState<ModelChoice[]>([]);
  const [filter, setFilter] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [editing, setEditing] = useState<{ form: ProfileForm; isNew: boolean } | null>(null);
  // Feedback: a "not done" note stays until seen, also when it came while a login screen covered the view.
  const { note, show: flash, dismiss } = useNote(3500);
  const read = useReadState();
  const [newCat, setNewCat] = useState<{ label: string; color: string } | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const active = p.visible && p.multiAgentEnabled && p.serviceRunning;

  const { done: readDone, failed: readFailed } = read;
  const reload = useCallback(async () => {
    const [pr, ca] = await Promise.allSettled([listProfiles(api), listCategories(api)]);
    if (pr.status === "fulfilled") {
      setProfiles(pr.value);
      readDone();
    } else readFailed(pr.reason);
    if (ca.status === "fulfilled") setCategories(ca.value);
  }, [api, readDone, readFailed]);

  useEffect(() => {
    if (!active) return;
    void reload();
    listSkills(api).then(setSkills, () => setSkills([]));
    listModels(api).then(setModels, () => setModels([]));
  }, [active, api, reload]);

  const run = async (work: () => Promise<unknown>, okText?: string, failText = (error: string) => t("agentManager.failed", { error })) => {
    try {
      await work();
      if (okText) flash(okText);
      await reload();
    } catch (e) {
      if (isStale(e)) return;
      flash(failText(errText(e)), true);
    }
  };
  const notDeleted = (error: string) => t("views.notDeleted", { error });

  const down = <ServiceDown title={t("agentManager.title")} onStart={p.onStartService} />;
  if (!p.multiAgentEnabled)
    return (
      <ServiceGate running={p.serviceRunning} down={down}>
        <div className="panel agent-manager">
          <h2>{t("agentManager.title")}</h2>
          <p className="am-muted">{t("agentManager.multiAgentHint")}</p>
        </div>
      </ServiceGate>
    );

  const onSave = async (f: ProfileForm) => {
    const isNew = editing?.isNew ?? true;
    try {
      await saveProfile(api, f, isNew);
    } catch (e) {
      if (isStale(e)) return;
      // The editor stays open and says why, and so does the view's note (both also after a login
      // screen that came meanwhile).
      const text = errText(e) || t("agentManager.saveFailed");
      flash(text, true);
      throw new Error(text);
    }
    setEditing(null);
    flash(t("agentManager.saveSuccess"));
    await reload();
  };
  const onExport = async (id: string) => {
    try {
      const r = await exportOne(api, exportTarget, id, t("agentManager.exportTitle"));
      if (r.kind === "saved") flash(t("agentManager.exportedTo", { path: r.path }));
      else if (r.kind === "downloaded") flash(t("agentManager.exportedAs", { name: r.fileName }));
    } catch (e) {
      if (isStale(e)) return;
      flash(t("agentManager.failed", { error: errText(e) }), true);
    }
  };
  const onBatchExport = async () => {
    const ids = profiles.filter((x) => selected.has(x.id)).map((x) => x.id);
    if (ids.length === 0) {
      flash(t("agentManager.batchExportNone"), true);
      return;
    }
    try {
      const r = await exportBatch(api, exportTarget, ids, t("agentManager.batchExportTitle"));
      if (r.kind === "cancelled") return;
      flash(r.kind === "saved" ? t("agentManager.batchExportedTo", { count: ids.length, path: r.path }) : t("agentManager.batchExportDone", { count: ids.length }));
      setSelected(new Set());
    } catch (e) {
      if (isStale(e)) return;
      flash(t("agentManager.failed", { error: errText(e) }), true);
    }
  };
  const onImport = async (file: File | undefined) => {
    if (!file) return;
    await run(async () => {
      const r = await importPackage(api, file);
      flash(r.message ?? t("agentManager.importSuccess", { name: r.name }));
    });
  };
  const onAddCategory = async () => {
    if (!newCat?.label.trim()) return;
    await run(async () => {
      const c = await createCategory(api, newCat.label, newCat.color);
      setNewCat(null);
      flash(t("agentManager.categoryAdded", { label: c.label }));
    });
  };
  const onDeleteCategory = (c: Category) =>
    void run(async () => {
      await deleteCategory(api, c.id);
      if (filter === c.id) setFilter(null);
      flash(t("agentManager.categoryDeleted", { label: categoryLabel(c) }));
    }, undefined, notDeleted);
  const toggleSelect = (id: string) =>
    setSelected((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  const { shown, hidden } = splitProfiles(profiles, filter);
  return (
    <ServiceGate running={p.serviceRunning} down={down}>
      <div className="agent-manager" id="agent-manager">
        <header className="am-head">
          <h2>{t("agentManager.title")}</h2>
          <button type="button" className="btn primary" id="am-create" onClick={() => setEditing({ form: newProfileForm(), isNew: true })}>
            <Plus size={14} /> {t("agentManager.create")}
          </button>
          <input ref={fileRef} type="file" accept=".json,application/json" hidden
            onChange={(e) => { void onImport(e.target.files?.[0]); e.target.value = ""; }} />
          <button type="button" className="btn" id="am-import" onClick={() => fileRef.current?.click()}><Upload size={14} /> {t("agentManager.import")}</button>
          <button type="button" className="btn" id="am-batch-export" onClick={() => void onBatchExport()}><Download size={14} /> {t("agentManager.batchExport")}</button>
          <button type="button" className="btn" id="am-refresh" onClick={() => void reload()}><RefreshCw size={14} /> {t("agentManager.refresh")}</button>
        </header>
        <NoteLine note={note} onDismiss={dismiss} id="am-msg" className="am-msg" />
        <nav className="am-cats">
          <button type="button" className={`btn small${filter === null ? " primary" : ""}`} onClick={() => setFilter(null)}>{t("agentManager.allCategories")}</button>
          {categories.map((c) => (
            <span key={c.id} className="am-cat">
              <button type="button" className={`btn small${filter === c.id ? " primary" : ""}`} data-category={c.id} onClick={() => setFilter(c.id)}>
                <span className="am-dot" style={{ background: c.color || DEFAULT_COLOR }} /> {categoryLabel(c)}
                {typeof c.agent_count === "number" ? ` (${c.agent_count})` : ""}
              </button>
              {!c.builtin && (
                <button type="button" className="am-x" aria-label={t("agentManager.deleteCategory")} onClick={() => onDeleteCategory(c)}><X size={12} /></button>
              )}
            </span>
          ))}
          {newCat ? (
            <span className="am-cat">
              <input autoFocus id="am-cat-label" placeholder={t("agentManager.categoryLabel")} value={newCat.label}
                onChange={(e) => setNewCat({ ...newCat, label: e.target.value })} onKeyDown={(e) => e.key === "Enter" && void onAddCategory()} />
              <input type="color" aria-label={t("agentManager.categoryColor")} value={newCat.color} onChange={(e) => setNewCat({ ...newCat, color: e.target.value })} />
              <button type="button" className="btn small primary" onClick={() => void onAddCategory()}>{t("common.confirm")}</button>
              <button type="button" className="btn small" onClick={() => setNewCat(null)}>{t("common.cancel")}</button>
            </span>
          ) : (
            <button type="button" className="btn small" id="am-add-category" onClick={() => setNewCat({ label: "", color: DEFAULT_COLOR })}>
              <Plus size={12} /> {t("agentManager.addCategory")}
            </button>
          )}
        </nav>
        <ListState state={read.state} count={shown.length} empty={<p className="am-muted">{t("agentManager.empty")}</p>} onRetry={() => void reload()} />
        <div className="am-grid">
          {shown.map((a) => (
            <div key={a.id} className="panel am-card" data-agent={a.id} style={{ borderTopColor: a.color || DEFAULT_COLOR }}>
              <div className="am-card-head">
                <input type="checkbox" title={t("agentManager.select")} checked={selected.has(a.id)} onChange={() => toggleSelect(a.id)} />
                <AgentIcon icon={a.icon} />
                <strong className="am-name">{a.name}</strong>
                <span className="badge">{t(a.type === "system" ? "agentManager.system" : "agentManager.custom")}</span>
                {a.type === "system" && a.user_customized && <span className="badge">{t("agentManager.customized")}</span>}
              </div>
              <p className="am-desc">{a.description}</p>
              <div className="am-actions">
                <button type="button" className="btn small" data-action="edit" onClick={() => setEditing({ form: formOf(a), isNew: false })}><Pencil size={12} /> {t("agentManager.edit")}</button>
                <button type="button" className="btn small" data-action="export" onClick={() => void onExport(a.id)}><Download size={12} /> {t("agentManager.export")}</button>
                {a.type === "custom" && (
                  <button type="button" className="btn small danger" data-action="delete"
                    onClick={() => askConfirm(t("agentManager.deleteConfirm", { name: a.name }), () => void run(() => deleteProfile(api, a.id), t("agentManager.deleteSuccess"), notDeleted))}>
                    <Trash2 size={12} /> {t("agentManager.delete")}
                  </button>
                )}
                {a.type === "system" && (
                  <button type="button" className="btn small" data-action="hide" onClick={() => void run(() => setHidden(api, a.id, true), t("agentManager.hideSuccess"))}>
                    <EyeOff size={12} /> {t("agentManager.hide")}
                  </button>
                )}
                {a.type === "system" && a.user_customized && (
                  <button type="button" className="btn small" data-action="reset"
                    onClick={() => askConfirm(t("agentManager.resetConfirm", { name: a.name }), () => void run(() => resetProfile(api, a.id), t("agentManager.resetSuccess")))}>
                    <RotateCcw size={12} /> {t("agentManager.reset")}
                  </button>
                )}
              </div>
            </div>
          ))}
        </div>
        {hidden.length > 0 && (
          <section className="am-hidden" id="am-hidden">
            <h3>{t("agentManager.hiddenSection")}</h3>
            {hidden.map((a) => (
              <div key={a.id} className="am-hidden-row" data-agent={a.id}>
                <AgentIcon icon={a.icon} size={16} /> <span>{a.name}</span>
                <button type="button" className="btn small" data-action="restore" onClick={() => void run(() => setHidden(api, a.id, false), t("agentManager.restoreSuccess"))}>
                  {t("agentManager.restore")}
                </button>
              </div>
            ))}
          </section>
        )}
        {editing && (
          <AgentEditor initial={editing.form} isNew={editing.isNew} categories={categories} skills={skills} models={models}
            categoryLabel={categoryLabel} onCancel={() => setEditing(null)} onSave={onSave} />
        )}
      </div>
    </ServiceGate>
  );
}

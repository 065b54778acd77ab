// The memory view: statistics, search and type filter, edit, delete, and the LLM review.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Pencil, RefreshCw, Search, Sparkles, Trash2 } from "lucide-react";
import { useT } from "../../i18n";
import { askConfirm, toastError, toastSuccess } from "../../platform";
import { backendClient } from "../../service/viewBackend";
import { Modal, ViewFrame } from "../../ui/ViewFrame";
import { ListState, useReadState } from "../../ui/ReadFailed";
import { messageOf, type FetchLike } from "../../service/viewClient";
import {
  ReviewRunner, TYPES, batchDelete, deleteConfirmText, deleteMemory, editMemory, formatCreated, loadMemories, newestOnly,
  loadStats, scoreText, shownSelection, toggleAll, typeColor, typeLabel, type Memory, type MemoryStats, type ReviewProgress,
} from "./memory";
import { ReviewBar } from "./ReviewBar";
import "./memory.css";
import { isStale } from "../../service/backend/connection";

export interface MemoryViewProps {
  serviceRunning: boolean;
  apiBaseUrl: string;
  onStartService?: () => void;
  fetchImpl?: FetchLike;
}

const narrowNow = () => typeof window !== "undefined" && window.innerWidth <= 768;

export function MemoryView(p: MemoryViewProps) {
  const t = useT();
  const client = useMemo(() => backendClient(p.apiBaseUrl, p.fetchImpl), [p.apiBaseUrl, p.fetchImpl]);
  const [items, setItems] = useState<Memory[]>([]);
  const [stats, setStats] = useState<MemoryStats | null>(null);
  const [search, setSearch] = useState("");
  const [type, setType] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [editing, setEditing] = useState<Memory | null>(null);
  const [review, setReview] = useState<ReviewProgress | null>(null);
  const [narrow, setNarrow] = useState(narrowNow);
  const { state: readState, done: readDone, failed: readFailed } = useReadState();

  const reloadStats = useCallback(() => loadStats(client).then(setStats, () => {}), [client]);
  // Typing fires a load per change: only the newest text's answer is shown.
  const loadList = useMemo(() => newestOnly((s: string, ty: string) => loadMemories(client, s, ty)), [client]);
  const reload = useCallback(async () => {
    try {
      const r = await loadList(search, type);
      if (r) {
        setItems(r.value);
        readDone();
      }
    } catch (e) {
      if (!readFailed(e)) return;
      toastError(messageOf(e) || t("memory.loadFailed"));
    }
    void reloadStats();
  }, [loadList, search, type, reloadStats, readDone, readFailed, t]);
  const reloadRef = useRef(reload);
  reloadRef.current = reload;

  useEffect(() => {
    if (p.serviceRunning) void reload();
  }, [p.serviceRunning, reload]);

  const runner = useMemo(
    () =>
      new ReviewRunner({
        client,
        onProgress: setReview,
        onEnd: () => void reloadRef.current(),
        info: (s) => void toastSuccess(s),
        error: (s) => void toastError(s),
      }),
    [client],
  );
  useEffect(() => {
    if (p.serviceRunning) void runner.pickUp();
    return () => runner.stop();
  }, [runner, p.serviceRunning]);
  useEffect(() => {
    const on = () => setNarrow(narrowNow());
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);

  const removeRows = (ids: string[]) => {
    setItems((list) => list.filter((m) => !ids.includes(m.id)));
    setSelected((s) => new Set([...s].filter((id) => !ids.includes(id))));
    void reloadStats();
  };
  // A refused delete leaves the rows as they are and says they were not deleted.
  const notDeleted = (e: unknown) => void (!isStale(e) && toastError(t("views.notDeleted", { error: messageOf(e) })));
  const removeOne = (m: Memory) =>
    askConfirm(deleteConfirmText(m.content), () =>
      void deleteMemory(client, m.id).then(() => removeRows([m.id]), notDeleted),
    );
  const removeSelected = () => {
    const ids = shownSelection(selected, items);
    if (!ids.length) return;
    askConfirm(t("memory.confirmBatch", { count: ids.length }), () =>
      void batchDelete(client, ids).then(() => removeRows(ids), notDeleted),
    );
  };
  const allIds = items.map((m) => m.id);
  const shownSelected = shownSelection(selected, items);
  const allOn = allIds.length > 0 && allIds.every((id) => selected.has(id));
  const flip = (id: string) => setSelected((s) => {
    const n = new Set(s);
    if (n.has(id)) n.delete(id);
    else n.add(id);
    return n;
  });

  const typeBadge = (type: unknown) => (
    <span className="mem-type" style={{ background: `${typeColor(type)}22`, color: typeColor(type) }}>{typeLabel(type)}</span>
  );
  const rowActions = (m: Memory) => (
    <span className="row">
      <button type="button" className="btn" title={t("memory.edit")} onClick={() => setEditing(m)}><Pencil size={14} /></button>
      <button type="button" className="btn" data-action="delete" title={t("common.delete")} onClick={() => removeOne(m)}><Trash2 size={14} /></button>
    </span>
  );

  return (
    <ViewFrame title={t("memory.title")} serviceRunning={p.serviceRunning} onStartService={p.onStartService} className="memory-view"
      actions={
        <>
          <button type="button" className="btn" onClick={() => void reload()}><RefreshCw size={14} /> {t("memory.refresh")}</button>
          <button type="button" className="btn primary" disabled={review !== null}
            onClick={() => askConfirm(t("memory.reviewConfirm"), () => void runner.start())}>
            <Sparkles size={14} /> {narrow ? t("memory.reviewShort") : t("memory.review")}
          </button>
        </>
      }>
      {review && <ReviewBar progress={review} onCancel={() => void runner.cancel()} />}
      {stats && (
        <div className="mem-stats">
          <span>{t("memory.total")} <strong data-stat="total">{stats.total}</strong></span>
          <span>{t("memory.avgScore")} <strong data-stat="avg">{scoreText(stats.avg_score)}</strong></span>
          {Object.entries(stats.by_type).map(([k, n]) => <span key={k}>{typeBadge(k)} {n}</span>)}
        </div>
      )}
      <div className="row mem-toolbar">
        <label className="mem-search"><Search size={14} />
          <input value={search} placeholder={t("memory.search")} data-input="memory-search" onChange={(e) => setSearch(e.target.value)} />
        </label>
        <select value={type} aria-label={t("memory.type")} onChange={(e) => setType(e.target.value)}>
          <option value="">{t("memory.allTypes")}</option>
          {TYPES.map((k) => <option key={k} value={k}>{typeLabel(k)}</option>)}
        </select>
        <span className="grow" />
        {shownSelected.length > 0 && (
          <button type="button" className="btn danger" data-action="batch-delete" onClick={removeSelected}>
            <Trash2 size={14} /> {t("memory.deleteSelected")} ({shownSelected.length})
          </button>
        )}
      </div>
      <ListState state={readState} count={items.length} empty={t("memory.empty")} onRetry={() => void reload()} />
      {items.length === 0 ? null : narrow ? (
        <div className="vf-list">
          {items.map((m) => (
            <div key={m.id} className="vf-card mem-card" data-memory={m.id}>
              <div className="row">
                <input type="checkbox" checked={selected.has(m.id)} onChange={() => flip(m.id)} />
                {typeBadge(m.type)}<span className="muted">{scoreText(m.importance_score)}</span>
                <span className="grow" />{rowActions(m)}
              </div>
              <div className="mem-content">{m.content}</div>
              <div className="muted">{formatCreated(m.created_at)}</div>
            </div>
          ))}
        </div>
      ) : (
        <table className="mem-table">
          <thead>
            <tr>
              <th><input type="checkbox" aria-label={t("memory.selectAll")} checked={allOn} onChange={() => setSelected(toggleAll(selected, allIds))} /></th>
              <th>{t("memory.type")}</th><th>{t("memory.content")}</th><th>{t("memory.score")}</th><th>{t("memory.created")}</th><th>{t("memory.actions")}</th>
            </tr>
          </thead>
          <tbody>
            {items.map((m) => (
              <tr key={m.id} data-memory={m.id}>
                <td><input type="checkbox" checked={selected.has(m.id)} onChange={() => flip(m.id)} /></td>
                <td>{typeBadge(m.type)}</td>
                <td className="mem-content">{m.content}</td>
                <td>{scoreText(m.importance_score)}</td>
                <td className="muted">{formatCreated(m.created_at)}</td>
                <td>{rowActions(m)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {editing && (
        <EditDialog memory={editing} onClose={() => setEditing(null)}
          onSave={async (content, score) => {
            try {
              await editMemory(client, editing.id, content, score);
              setItems((list) => list.map((m) => (m.id === editing.id ? { ...m, content, importance_score: score } : m)));
              setEditing(null);
              toastSuccess(t("memory.saved"));
              // A read sent before the edit answers with the old row: a newer read makes it count for nothing.
              void reload();
            } catch (e) {
              if (isStale(e)) return;
              toastError(e);
            }
          }} />
      )}
    </ViewFrame>
  );
}

function EditDialog(p: { memory: Memory; onClose: () => void; onSave: (content: string, score: number | undefined) => Promise<void> }) {
  const t = useT();
  const [content, setContent] = useState(p.memory.content);
  // A memory without a score keeps none until one is typed.
  const [score, setScore] = useState<number | undefined>(p.memory.importance_score);
  return (
    <Modal title={t("memory.edit")} onClose={p.onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={p.onClose}>{t("memory.cancel")}</button>
          <button type="button" className="btn primary" onClick={() => void p.onSave(content, score === undefined ? undefined : Math.min(1, Math.max(0, score)))}>{t("memory.save")}</button>
        </>
      }>
      <div className="vf-form">
        <label htmlFor="mem-content">{t("memory.content")}</label>
        <textarea id="mem-content" rows={5} value={content} onChange={(e) => setContent(e.target.value)} />
        <label htmlFor="mem-score">{t("memory.score")}</label>
        <input id="mem-score" type="number" min={0} max={1} step={0.05} value={score ?? ""}
          onChange={(e) => setScore(e.target.value === "" ? undefined : Number(e.target.value) || 0)} />
      </div>
    </Modal>
  );
}

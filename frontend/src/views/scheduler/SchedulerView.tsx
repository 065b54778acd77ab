// The scheduler view: task list with tabs and search, create/edit, toggle, run now, delete.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Pencil, Play, Plus, Power, RefreshCw, Search, Trash2 } from "lucide-react";
import { useT, valueText } from "../../i18n";
import { IS_DESKTOP, askConfirm, errorText, toastError, toastSuccess } from "../../platform";
import { backendClient, onWsEvent } from "../../service/viewBackend";
import { ViewFrame } from "../../ui/ViewFrame";
import { ListState, useReadState } from "../../ui/ReadFailed";
import { usePolling } from "../../ui/usePolling";
import type { FetchLike } from "../../service/viewClient";
import {
  describeTrigger, deleteTask, filterTasks, formatTime, loadTargets, loadTasks, tabCounts, targetGroup, targetName, toggleTask,
  triggerTask, type Tab, type Target, type Task,
} from "./scheduler";
import { TaskDialog } from "./TaskDialog";
import "./scheduler.css";
import { currentStamp, isSessionEnded, isStale, type ConnectionStamp } from "../../service/backend/connection";
import { savingUnder } from "../../service/viewClient";

export interface SchedulerViewProps {
  serviceRunning: boolean;
  apiBaseUrl: string;
  onStartService?: () => void;
  fetchImpl?: FetchLike;
}

const POLL_MS = IS_DESKTOP ? 10_000 : 60_000;

export function SchedulerView(p: SchedulerViewProps) {
  const t = useT();
  const reader = useMemo(() => backendClient(p.apiBaseUrl, p.fetchImpl), [p.apiBaseUrl, p.fetchImpl]);
  // Changes go only to the connection the task list was read under.
  const [readUnder, setReadUnder] = useState<ConnectionStamp | null>(null);
  const client = useMemo(() => savingUnder(reader, readUnder), [reader, readUnder]);
  const [tasks, setTasks] = useState<Task[]>([]);
  const [targets, setTargets] = useState<Target[]>([]);
  const [tab, setTab] = useState<Tab>("active");
  const [search, setSearch] = useState("");
  const [editing, setEditing] = useState<Task | "new" | null>(null);
  const { state: readState, done: readDone, failed: readFailed } = useReadState();

  const reload = useCallback(
    async (quiet = false) => {
      try {
        const stamp = currentStamp();
        const list = await loadTasks(reader);
        setReadUnder(stamp);
        setTasks(list);
        readDone();
      } catch (e) {
        // Also a quiet read that failed says the list could not be read (its last answer stays shown).
        if (readFailed(e) && !quiet) toastError(e);
      }
    },
    [reader, readDone, readFailed],
  );
  useEffect(() => {
    if (!p.serviceRunning) return;
    void reload();
    loadTargets(reader).then(setTargets, () => {});
  }, [p.serviceRunning, reader, reload]);
  usePolling(() => reload(true), POLL_MS, p.serviceRunning);
  useEffect(() => onWsEvent((ev) => ev === "scheduler:task_update" && void reload(true)), [reload]);

  const counts = tabCounts(tasks);
  const shown = filterTasks(tasks, tab, search);
  const run = async (task: Task) => {
    try {
      await triggerTask(client, task.id);
      toastSuccess(`${t("scheduler.ranNow")}: ${task.name}`);
      setTimeout(() => void reload(true), 2000);
    } catch (e) {
      if (isStale(e)) return;
      toastError(e);
    }
  };
  // A toggle's failure stays quiet, unless it was not done for the connection or its session.
  const toggle = (task: Task) =>
    toggleTask(client, task.id).then(
      () => reload(true),
      (e) => ((e as Error | null)?.name === "OtherConnectionError" || isSessionEnded(e)) && toastError(e),
    );
  const remove = (task: Task) =>
    askConfirm(t("scheduler.confirmDelete", { name: task.name }), () =>
      void deleteTask(client, task.id).then(
        () => {
          toastSuccess(t("scheduler.deleted"));
          void reload(true);
        },
        (e) => !isStale(e) && toastError(t("views.notDeleted", { error: errorText(e) })),
      ),
    );

  return (
    <ViewFrame title={t("scheduler.title")} serviceRunning={p.serviceRunning} onStartService={p.onStartService}
      downText={t("scheduler.notRunning")} className="scheduler-view"
      actions={
        <>
          <button type="button" className="btn" onClick={() => void reload()}><RefreshCw size={14} /> {t("scheduler.refresh")}</button>
          <button type="button" className="btn primary" data-action="scheduler-new" onClick={() => setEditing("new")}>
            <Plus size={14} /> {t("scheduler.create")}
          </button>
        </>
      }>
      <div className="row sch-toolbar">
        <div className="vf-tabs">
          {(["active", "completed", "all"] as Tab[]).map((k) => (
            <button key={k} type="button" className={tab === k ? "active" : ""} data-tab={k} onClick={() => setTab(k)}>
              {t(`scheduler.tabs.${k}`)} ({counts[k]})
            </button>
          ))}
        </div>
        <span className="grow" />
        <label className="sch-search">
          <Search size={14} />
          <input value={search} placeholder={t("scheduler.search")} onChange={(e) => setSearch(e.target.value)} />
        </label>
      </div>
      <ListState state={readState} count={shown.length} empty={t("scheduler.empty")} onRetry={() => void reload()} />
      <div className="vf-list">
        {shown.map((task) => (
          <TaskCard key={task.id} task={task} targets={targets} onEdit={() => setEditing(task)} onRun={() => void run(task)}
            onToggle={() => void toggle(task)} onDelete={() => remove(task)} />
        ))}
      </div>
      {editing && (
        <TaskDialog client={client} task={editing === "new" ? null : editing} targets={targets} onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void reload(true);
          }} />
      )}
    </ViewFrame>
  );
}

function TaskCard(p: { task: Task; targets: Target[]; onEdit: () => void; onRun: () => void; onToggle: () => void; onDelete: () => void }) {
  const t = useT();
  const { task } = p;
  const target = task.channel_id ? p.targets.find((x) => x.channel_id === task.channel_id && (x.chat_id ?? "") === (task.chat_id ?? "")) : undefined;
  const statusClass = task.status === "failed" ? "bad" : task.status === "completed" ? "ok" : task.status === "disabled" || !task.enabled ? "gray" : "";
  return (
    <div className={`vf-card sch-card${task.enabled ? "" : " off"}`} data-task={task.name}>
      <div className="row">
        <strong>{task.name}</strong>
        {task.deletable === false && <span className="vf-badge warn">{t("scheduler.system")}</span>}
        <span className={`vf-badge ${statusClass}`} data-status={task.status}>{valueText("scheduler.status", task.status)}</span>
        <span className="vf-badge gray">{valueText("scheduler.type", task.task_type)}</span>
        <span className="grow" />
        <button type="button" className="btn" data-action="run" title={t("scheduler.runNow")} onClick={p.onRun}><Play size={14} /></button>
        <button type="button" className="btn" title={t(task.enabled ? "scheduler.disable" : "scheduler.enable")} onClick={p.onToggle}><Power size={14} /></button>
        <button type="button" className="btn" title={t("scheduler.edit")} onClick={p.onEdit}><Pencil size={14} /></button>
        {task.deletable !== false && (
          <button type="button" className="btn" data-action="delete" title={t("scheduler.delete")} onClick={p.onDelete}><Trash2 size={14} /></button>
        )}
      </div>
      <div className="sch-meta muted">
        <span>{describeTrigger(task)}</span>
        {task.channel_id && (
          <span>{t("scheduler.target")}: {target ? `${targetGroup(target)} / ${targetName(target)}` : `${task.channel_id}${task.chat_id ? ` / ${task.chat_id}` : ""}`}</span>
        )}
        {task.next_run && <span>{t("scheduler.nextRun")}: {formatTime(task.next_run)}</span>}
        {task.last_run && <span>{t("scheduler.lastRun")}: {formatTime(task.last_run)}</span>}
        <span>{t("scheduler.runCount", { count: task.run_count ?? 0 })}</span>
        {(task.fail_count ?? 0) > 0 && <span className="error-text">{t("scheduler.failCount", { count: task.fail_count ?? 0 })}</span>}
      </div>
      <div className="sch-body">{task.task_type === "task" ? task.prompt : task.reminder_message}</div>
    </div>
  );
}

// Projects of the organisation: list with Gantt chart, kanban board, task detail.
import { useEffect, useMemo, useRef, useState } from "react";
import { Plus, Trash2 } from "lucide-react";
import { t, type TextKey, valueText } from "../../i18n";
import { rowButton } from "../../ui/rowButton";
import { ListState, useReadState } from "../../ui/ReadFailed";
import { READ_PENDING } from "../../service/listRead";
import { isStale } from "../../service/backend/connection";
import { OrgApi } from "./api";
import { OrgNode } from "./graph";
import { newestFor } from "../../service/newestOnly";
import { ganttAxis, ganttBar, newTaskBody, Project, ProjectTask, sortTasks, summarize, TASK_ORDER, TaskAction, taskActions } from "./projects";

export function ProjectsView(p: { api: OrgApi; orgId: string; nodes: OrgNode[]; confirm(text: string): Promise<boolean>; error(text: string): void }) {
  const [projects, setProjects] = useState<Project[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [mode, setMode] = useState<"list" | "board">("list");
  const [busy, setBusy] = useState<string | null>(null);
  const [openTask, setOpenTask] = useState<string | null>(null);
  const [form, setForm] = useState({ name: "", description: "", type: "temporary" });
  const [taskForm, setTaskForm] = useState({ title: "", description: "", assignee: "" });
  const read = useReadState();

  // The list is keyed by its organisation: a late answer (also of a reload after a change) never shows under another.
  const shownOrg = useRef(p.orgId);
  shownOrg.current = p.orgId;
  const loadList = useMemo(() => newestFor(() => shownOrg.current, (org: string) => p.api.projects(org)), [p.api]);
  const load = () =>
    loadList(p.orgId)
      .then((r) => {
        const list = r?.value;
        if (!Array.isArray(list)) return;
        setProjects(list);
        setSelected((cur) => (cur && list.some((x) => x.id === cur) ? cur : list[0]?.id ?? null));
        read.done();
      })
      .catch((e) => void read.failed(e));
  // A refused delete keeps the item and says it was not deleted; the list is read again either way.
  const removed = (work: Promise<unknown>) =>
    work.then(
      () => void load(),
      (e) => {
        if (!isStale(e)) p.error(t("views.notDeleted", { error: e instanceof Error ? e.message : String(e) }));
        void load();
      },
    );
  useEffect(() => {
    setProjects([]);
    setSelected(null);
    setOpenTask(null);
    read.set(READ_PENDING);
    void load();
  }, [p.orgId]);

  const project = projects.find((x) => x.id === selected) ?? null;
  const tasks = sortTasks(project?.tasks ?? []);
  const s = summarize(project?.tasks ?? []);

  // A failed creation keeps what the user typed and says why.
  async function addProject() {
    if (!form.name.trim()) return p.error(t("org.projects.nameRequired"));
    try {
      await p.api.createProject(p.orgId, form.name.trim(), form.description, form.type);
    } catch (e) {
      return p.error(t("org.projects.createProjectFailed", { error: e instanceof Error ? e.message : String(e) }));
    }
    setForm({ name: "", description: "", type: "temporary" });
    void load();
  }

  async function addTask() {
    if (!taskForm.title.trim() || !project) return p.error(t("org.projects.titleRequired"));
    try {
      await p.api.createTask(p.orgId, project.id, newTaskBody(taskForm.title, taskForm.description, taskForm.assignee));
    } catch (e) {
      return p.error(t("org.projects.createTaskFailed", { error: e instanceof Error ? e.message : String(e) }));
    }
    setTaskForm({ title: "", description: "", assignee: "" });
    void load();
  }

  async function run(task: ProjectTask, a: TaskAction) {
    if (!project) return;
    if (a.kind === "dispatch") {
      setBusy(task.id);
      try {
        await p.api.dispatchTask(p.orgId, project.id, task.id);
        void load();
      } catch {
        /* errors are ignored */
      } finally {
        setBusy(null);
      }
    } else if (a.kind === "status") {
      await p.api.setTaskStatus(p.orgId, project.id, task.id, a.status).catch(() => {});
      void load();
    } else if (a.kind === "delete") {
      if (!(await p.confirm(t("org.projects.confirmDeleteTask")))) return;
      await removed(p.api.deleteTask(p.orgId, project.id, task.id));
    }
  }

  const actionButtons = (task: ProjectTask, board: boolean) =>
    taskActions(task.status, board).map((a, i) => {
      if (a.kind === "autoNote") return <small key={i} className="muted">{t("org.projects.autoNote")}</small>;
      const label =
        a.kind === "dispatch"
          ? busy === task.id
            ? "…"
            : t("org.projects.dispatch")
          : a.kind === "delete"
            ? null
            : board
              ? { accept: "✓", reject: "✗", redispatch: "↻", start: "▶" }[a.label]
              : { accept: t("org.projects.accept"), reject: t("org.projects.reject"), redispatch: t("org.projects.redispatch"), start: "▶" }[a.label];
      return (
        <button key={i} type="button" className={a.kind === "delete" ? "icon-btn" : "btn btn-small"} aria-label={a.kind === "delete" ? t("org.delete") : undefined}
          onClick={(e) => (e.stopPropagation(), void run(task, a))} disabled={busy === task.id}>
          {a.kind === "delete" ? <Trash2 size={14} /> : label}
        </button>
      );
    });

  const now = Date.now();
  const axis = ganttAxis(tasks, now);
  return (
    <div className="org-projects">
      <aside className="org-project-list">
        <h4>{t("org.projects.title")}</h4>
        <ListState state={read.state} count={projects.length} empty={<div className="muted">{t("org.projects.none")}</div>} onRetry={() => void load()} />
        {projects.map((x) => (
          <div key={x.id} className={`org-project${x.id === selected ? " active" : ""}`} {...rowButton(() => setSelected(x.id))}>
            <span>{x.name}</span>
            <small className="muted">{t(x.project_type === "permanent" ? "org.projects.permanent" : "org.projects.temporary")}</small>
            <button type="button" className="icon-btn" aria-label={t("org.delete")}
              onClick={async (e) => {
                e.stopPropagation();
                if (await p.confirm(t("org.projects.confirmDelete"))) await removed(p.api.deleteProject(p.orgId, x.id));
                else void load();
              }}>
              <Trash2 size={14} />
            </button>
          </div>
        ))}
        <div className="org-form">
          <input placeholder={t("org.projects.name")} value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
          <input placeholder={t("org.projects.description")} value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
          <select value={form.type} onChange={(e) => setForm({ ...form, type: e.target.value })} aria-label={t("org.projects.type")}>
            <option value="temporary">{t("org.projects.temporary")}</option>
            <option value="permanent">{t("org.projects.permanent")}</option>
          </select>
          <button type="button" className="btn btn-primary" onClick={() => void addProject()}>
            <Plus size={14} /> {t("org.projects.new")}
          </button>
        </div>
      </aside>
      <main className="org-project-main">
        {project && <div className="org-summary">{t("org.projects.summary", { ...s })}</div>}
        <div className="org-form org-task-form">
          <input placeholder={t("org.projects.taskTitle")} value={taskForm.title} onChange={(e) => setTaskForm({ ...taskForm, title: e.target.value })} />
          <input placeholder={t("org.projects.description")} value={taskForm.description} onChange={(e) => setTaskForm({ ...taskForm, description: e.target.value })} />
          <select value={taskForm.assignee} onChange={(e) => setTaskForm({ ...taskForm, assignee: e.target.value })} aria-label={t("org.projects.assignee")}>
            <option value="">{t("org.projects.noAssignee")}</option>
            {p.nodes.map((n) => (
              <option key={n.id} value={n.id}>{n.role_title || n.id}</option>
            ))}
          </select>
          <button type="button" className="btn btn-primary" onClick={() => void addTask()}>
            <Plus size={14} /> {t("org.projects.newTask")}
          </button>
          <span className="org-tabs">
            <button type="button" className={mode === "list" ? "active" : ""} onClick={() => setMode("list")}>{t("org.projects.list")}</button>
            <button type="button" className={mode === "board" ? "active" : ""} onClick={() => setMode("board")}>{t("org.projects.board")}</button>
          </span>
        </div>
        {mode === "list" ? (
          <div className="org-gantt">
            <div className="org-gantt-axis">
              {axis.labels.map((l) => (
                <span key={l} style={{ left: `${((l - axis.start) / (axis.end - axis.start || 1)) * 100}%` }}>{new Date(l).toLocaleDateString()}</span>
              ))}
            </div>
            {tasks.map((task) => {
              const bar = ganttBar(task, axis, now);
              return (
                <div key={task.id} className="org-gantt-row" data-task-status={task.status} {...rowButton(() => setOpenTask(task.id))}>
                  <span className="org-gantt-title">{task.title}</span>
                  <span className="org-tag">{valueText("org.projects.statuses", task.status)}</span>
                  <span className="org-gantt-track">
                    {bar && <span className={`org-gantt-bar status-${task.status}`} style={{ left: `${bar.left * 100}%`, width: `${bar.width * 100}%` }} />}
                  </span>
                  <progress max={100} value={task.progress_pct ?? 0} />
                  <span className="org-actions">{actionButtons(task, false)}</span>
                </div>
              );
            })}
          </div>
        ) : (
          <div className="org-kanban">
            {TASK_ORDER.map((st) => (
              <div key={st} className="org-kanban-col">
                <h5>{t(`org.projects.statuses.${st}` as TextKey)}</h5>
                {tasks.filter((x) => x.status === st).map((task) => (
                  <div key={task.id} className="org-card" {...rowButton(() => setOpenTask(task.id))}>
                    <div>{task.title}</div>
                    <span className="org-actions">{actionButtons(task, true)}</span>
                  </div>
                ))}
              </div>
            ))}
          </div>
        )}
        {openTask && <TaskDetail api={p.api} orgId={p.orgId} taskId={openTask} onClose={() => setOpenTask(null)} />}
      </main>
    </div>
  );
}

export function TaskDetail(p: { api: OrgApi; orgId: string; taskId: string; onClose(): void }) {
  const [detail, setDetail] = useState<Record<string, unknown> | null>(null);
  const [timeline, setTimeline] = useState<Array<Record<string, unknown>>>([]);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    // Another task: nothing of the previous one stays, and its late answers are dropped.
    let gone = false;
    setDetail(null);
    setTimeline([]);
    setFailed(false);
    void Promise.allSettled([p.api.taskDetail(p.orgId, p.taskId), p.api.taskTimeline(p.orgId, p.taskId)]).then(([d, tl]) => {
      if (gone) return;
      if (d.status === "rejected" && tl.status === "rejected") return setFailed(true);
      if (d.status === "fulfilled") setDetail(d.value as Record<string, unknown>);
      if (tl.status === "fulfilled") setTimeline(((tl.value as { timeline?: Array<Record<string, unknown>> })?.timeline ?? []) as Array<Record<string, unknown>>);
    });
    return () => {
      gone = true;
    };
  }, [p.orgId, p.taskId]);
  const list = (v: unknown) => (Array.isArray(v) && v.length ? v.map((x, i) => <li key={i}>{typeof x === "string" ? x : String((x as Record<string, unknown>).title ?? JSON.stringify(x))}</li>) : <li className="muted">—</li>);
  return (
    <div className="org-task-detail">
      <button type="button" className="icon-btn" onClick={p.onClose} aria-label={t("common.close")}>×</button>
      {failed ? (
        <div>{t("org.projects.detailFailed")}</div>
      ) : (
        <>
          <h4>{String(detail?.title ?? "")}</h4>
          <p>{String(detail?.description ?? "")}</p>
          <div>{t("org.projects.assignee")}: {String(detail?.assignee_node_id ?? "—")}</div>
          <div>{t("org.projects.delegatedBy")}: {String(detail?.delegated_by ?? "—")}</div>
          <progress max={100} value={Number(detail?.progress_pct ?? 0)} />
          <h5>{t("org.projects.planSteps")}</h5>
          <ul>{list(detail?.plan_steps)}</ul>
          <h5>{t("org.projects.subtasks")}</h5>
          <ul>{list(detail?.subtasks)}</ul>
          <h5>{t("org.projects.ancestors")}</h5>
          <ul>{list(detail?.ancestors)}</ul>
          <h5>{t("org.projects.timeline")}</h5>
          <ul>
            {timeline.map((e, i) => (
              <li key={i}>{String(e.event ?? "")} · {String(e.actor ?? "")} {String(e.detail ?? "")}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

// Projects of an organisation: task order, summary, actions per status and the Gantt axis.

export type TaskStatus = "todo" | "in_progress" | "delivered" | "rejected" | "accepted" | "blocked";
export const TASK_ORDER: TaskStatus[] = ["todo", "in_progress", "delivered", "rejected", "accepted", "blocked"];

export interface ProjectTask {
  id: string;
  title: string;
  description?: string;
  status: TaskStatus;
  assignee_node_id?: string | null;
  delegated_by?: string | null;
  progress_pct?: number;
  created_at?: string | number | null;
  started_at?: string | number | null;
  delivered_at?: string | number | null;
  completed_at?: string | number | null;
  [extra: string]: unknown;
}

export interface Project {
  id: string;
  name: string;
  description?: string;
  project_type?: "temporary" | "permanent";
  status?: string;
  tasks: ProjectTask[];
}

export function toMs(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v < 1e12 ? v * 1000 : v;
  if (typeof v === "string" && v) {
    const n = Number(v);
    if (Number.isFinite(n)) return n < 1e12 ? n * 1000 : n;
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : null;
  }
  return null;
}

/** By status order, then by creation time. */
export function sortTasks(tasks: readonly ProjectTask[]): ProjectTask[] {
  const rank = (s: TaskStatus) => {
    const i = TASK_ORDER.indexOf(s);
    return i < 0 ? TASK_ORDER.length : i;
  };
  return [...tasks].sort((a, b) => rank(a.status) - rank(b.status) || (toMs(a.created_at) ?? 0) - (toMs(b.created_at) ?? 0));
}

export interface ProjectSummary {
  total: number;
  done: number;
  inProgress: number;
  delivered: number;
  todo: number;
  blocked: number;
  percent: number;
}

export function summarize(tasks: readonly ProjectTask[]): ProjectSummary {
  const count = (...s: TaskStatus[]) => tasks.filter((t) => s.includes(t.status)).length;
  const total = tasks.length;
  const done = count("accepted");
  return {
    total,
    done,
    inProgress: count("in_progress"),
    delivered: count("delivered"),
    todo: count("todo"),
    blocked: count("blocked", "rejected"),
    percent: total ? Math.round((done / total) * 100) : 0,
  };
}

export type TaskAction =
  | { kind: "dispatch" }
  | { kind: "status"; status: TaskStatus; label: "accept" | "reject" | "redispatch" | "start" }
  | { kind: "autoNote" }
  | { kind: "delete" };

/** The list's actions for a task by its status (the kanban adds "start" for to-do tasks). */
export function taskActions(status: TaskStatus, board = false): TaskAction[] {
  const out: TaskAction[] = [];
  switch (status) {
    case "todo":
      out.push({ kind: "dispatch" });
      if (board) out.push({ kind: "status", status: "in_progress", label: "start" });
      break;
    case "in_progress":
      if (!board) out.push({ kind: "autoNote" });
      break;
    case "delivered":
      out.push({ kind: "status", status: "accepted", label: "accept" }, { kind: "status", status: "rejected", label: "reject" });
      break;
    case "rejected":
    case "blocked":
      out.push({ kind: "status", status: "in_progress", label: "redispatch" });
      break;
    default:
      break;
  }
  out.push({ kind: "delete" });
  return out;
}

/** Body of a new task; no assignee chosen sends null. */
export function newTaskBody(title: string, description: string, assignee: string | null | undefined) {
  return { title: title.trim(), description, assignee_node_id: assignee ? assignee : null, status: "todo" as const };
}

export interface GanttAxis {
  start: number;
  end: number;
  labels: number[];
}

const DAY = 86_400_000;

/** Spans the tasks' dates (7 days from `now` when there are none), with at most about 8 labels. */
export function ganttAxis(tasks: readonly ProjectTask[], now: number): GanttAxis {
  const times: number[] = [];
  for (const t of tasks)
    for (const v of [t.created_at, t.started_at, t.delivered_at, t.completed_at]) {
      const ms = toMs(v);
      if (ms !== null) times.push(ms);
    }
  let start: number;
  let end: number;
  if (times.length === 0) {
    start = now;
    end = now + 7 * DAY;
  } else {
    start = Math.min(...times);
    end = Math.max(...times, now);
    if (end - start < DAY) end = start + DAY;
  }
  const step = Math.max(1, Math.ceil((end - start) / DAY / 8)) * DAY;
  const labels: number[] = [];
  for (let t = start; t <= end && labels.length < 9; t += step) labels.push(t);
  return { start, end, labels };
}

/** The bar of a task on the axis as fractions of its width. */
export function ganttBar(t: ProjectTask, axis: GanttAxis, now: number): { left: number; width: number } | null {
  const from = toMs(t.started_at) ?? toMs(t.created_at);
  if (from === null) return null;
  const to = toMs(t.completed_at) ?? toMs(t.delivered_at) ?? Math.max(now, from);
  const span = axis.end - axis.start || 1;
  const left = Math.min(1, Math.max(0, (from - axis.start) / span));
  const width = Math.max(0.01, Math.min(1 - left, (to - from) / span));
  return { left, width };
}

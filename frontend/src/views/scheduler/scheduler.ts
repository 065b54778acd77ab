// Scheduled tasks: the form <-> trigger mapping, trigger descriptions, tabs,
// search, delivery targets and the requests.
import { t, type TextKey } from "../../i18n";
import type { ViewClient } from "../../service/viewClient";

export type TaskType = "reminder" | "task";
export type TriggerType = "once" | "interval" | "cron";
export type ScheduleMode = "once" | "interval" | "daily" | "weekly" | "monthly" | "custom";
export type IntervalUnit = "seconds" | "minutes" | "hours" | "days";
export type TaskStatus = "pending" | "scheduled" | "running" | "completed" | "failed" | "cancelled" | "disabled";

export interface Task {
  id: string;
  name: string;
  task_type: TaskType;
  trigger_type: TriggerType;
  trigger_config: Record<string, unknown>;
  reminder_message?: string | null;
  prompt?: string | null;
  channel_id?: string | null;
  chat_id?: string | null;
  enabled: boolean;
  status: TaskStatus | string;
  next_run?: string | null;
  last_run?: string | null;
  run_count?: number;
  fail_count?: number;
  deletable?: boolean;
}

export interface Target {
  channel_id: string;
  chat_id?: string | null;
  chat_type?: string | null;
  chat_name?: string | null;
  alias?: string | null;
  bot_display_name?: string | null;
}

export interface TaskForm {
  name: string;
  task_type: TaskType;
  scheduleMode: ScheduleMode;
  runAt: string;
  intervalValue: number;
  intervalUnit: IntervalUnit;
  timeHour: number;
  timeMinute: number;
  weekday: number;
  dayOfMonth: number;
  cronExpr: string;
  reminder_message: string;
  prompt: string;
  channel_id: string;
  chat_id: string;
  enabled: boolean;
}

export const EMPTY_FORM: TaskForm = {
  name: "",
  task_type: "reminder",
  scheduleMode: "once",
  runAt: "",
  intervalValue: 30,
  intervalUnit: "minutes",
  timeHour: 9,
  timeMinute: 0,
  weekday: 1,
  dayOfMonth: 1,
  cronExpr: "",
  reminder_message: "",
  prompt: "",
  channel_id: "",
  chat_id: "",
  enabled: true,
};

const UNIT_SECONDS: Record<IntervalUnit, number> = { seconds: 1, minutes: 60, hours: 3600, days: 86400 };

export function formToTrigger(f: TaskForm): { trigger_type: TriggerType; trigger_config: Record<string, unknown> } {
  const cron = (...fields: Array<string | number>) => ({ trigger_type: "cron" as const, trigger_config: { cron: fields.join(" ") } });
  switch (f.scheduleMode) {
    case "once":
      return { trigger_type: "once", trigger_config: { run_at: f.runAt.replace("T", " ") } };
    case "interval":
      return {
        trigger_type: "interval",
        trigger_config:
          f.intervalUnit === "seconds"
            ? { interval_seconds: f.intervalValue }
            : { interval_minutes: (f.intervalValue * UNIT_SECONDS[f.intervalUnit]) / 60 },
      };
    case "daily":
      return cron(f.timeMinute, f.timeHour, "*", "*", "*");
    case "weekly":
      return cron(f.timeMinute, f.timeHour, "*", "*", f.weekday);
    case "monthly":
      return cron(f.timeMinute, f.timeHour, f.dayOfMonth, "*", "*");
    case "custom":
      return { trigger_type: "cron", trigger_config: { cron: f.cronExpr.trim() } };
  }
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const SMALL = /^\d{1,2}$/;

/** The seconds of an interval trigger; null when none of its values is a number. */
export function intervalSeconds(c: Record<string, unknown>): number | null {
  const parts: Array<[unknown, number]> = [
    [c.interval_days, 86400],
    [c.interval_hours, 3600],
    [c.interval_minutes ?? c.interval, 60],
    [c.interval_seconds, 1],
  ];
  let total = 0;
  let any = false;
  for (const [v, mul] of parts) {
    const n = num(v);
    if (n !== null) {
      any = true;
      total += n * mul;
    }
  }
  return any ? total : null;
}

/** The largest unit that divides the seconds evenly. */
export function splitInterval(total: number): { value: number; unit: IntervalUnit } {
  for (const unit of ["days", "hours", "minutes"] as IntervalUnit[])
    if (total >= UNIT_SECONDS[unit] && total % UNIT_SECONDS[unit] === 0) return { value: total / UNIT_SECONDS[unit], unit };
  return { value: Math.max(1, Math.round(total)), unit: "seconds" };
}

export type CronForm = { mode: "daily" | "weekly" | "monthly"; minute: number; hour: number; weekday: number; day: number };

/** A daily, weekly or monthly cron expression; null for anything else. */
export function recogniseCron(expr: string): CronForm | null {
  const f = expr.trim().split(/\s+/);
  if (f.length !== 5 || !SMALL.test(f[0]) || !SMALL.test(f[1])) return null;
  const base = { minute: Number(f[0]), hour: Number(f[1]), weekday: 1, day: 1 };
  if (f[2] === "*" && f[3] === "*" && f[4] === "*") return { mode: "daily", ...base };
  if (f[2] === "*" && f[3] === "*" && SMALL.test(f[4])) return { mode: "weekly", ...base, weekday: Number(f[4]) };
  if (SMALL.test(f[2]) && f[3] === "*" && f[4] === "*") return { mode: "monthly", ...base, day: Number(f[2]) };
  return null;
}

/** The form for editing a stored task. */
export function taskToForm(task: Task): TaskForm {
  const f: TaskForm = {
    ...EMPTY_FORM,
    name: task.name ?? "",
    task_type: task.task_type === "task" ? "task" : "reminder",
    reminder_message: task.reminder_message ?? "",
    prompt: task.prompt ?? "",
    channel_id: task.channel_id ?? "",
    chat_id: task.chat_id ?? "",
    enabled: task.enabled !== false,
  };
  const c = task.trigger_config ?? {};
  if (task.trigger_type === "once") {
    const at = typeof c.run_at === "string" ? c.run_at : "";
    return { ...f, scheduleMode: "once", runAt: at.replace(" ", "T").slice(0, 16) };
  }
  if (task.trigger_type === "interval") {
    const total = intervalSeconds(c);
    // Not numbers: 30 minutes; a stored 0 (or less) opens as the least interval, 1 second.
    const { value, unit } = total === null ? { value: 30, unit: "minutes" as const } : splitInterval(Math.max(1, total));
    return { ...f, scheduleMode: "interval", intervalValue: value, intervalUnit: unit };
  }
  const expr = typeof c.cron === "string" ? c.cron : "";
  const r = recogniseCron(expr);
  if (!r) return { ...f, scheduleMode: "custom", cronExpr: expr };
  return { ...f, scheduleMode: r.mode, timeMinute: r.minute, timeHour: r.hour, weekday: r.weekday, dayOfMonth: r.day, cronExpr: expr };
}

/** The first validation failure (the field's hint), or null. */
export function validateForm(f: TaskForm): string | null {
  if (!f.name.trim()) return t("scheduler.hints.name");
  if (f.scheduleMode === "once" && !f.runAt) return t("scheduler.hints.runAt");
  if (f.scheduleMode === "custom" && !f.cronExpr.trim()) return t("scheduler.hints.cron");
  if (f.task_type === "reminder" && !f.reminder_message.trim()) return t("scheduler.hints.message");
  if (f.task_type === "task" && !f.prompt.trim()) return t("scheduler.hints.prompt");
  return null;
}

export function taskBody(f: TaskForm) {
  return {
    name: f.name.trim(),
    task_type: f.task_type,
    ...formToTrigger(f),
    reminder_message: f.task_type === "task" ? null : f.reminder_message,
    prompt: f.task_type === "reminder" ? "" : f.prompt,
    channel_id: f.channel_id || "",
    chat_id: f.channel_id ? f.chat_id || "" : "",
    enabled: f.enabled,
  };
}

const pad = (n: number) => String(n).padStart(2, "0");

/** A local time to the minute ("YYYY-MM-DD HH:mm"); the text itself when it is no date. */
export function formatTime(v: string | null | undefined): string {
  if (!v) return "";
  const d = new Date(/^\d{4}-\d{2}-\d{2} /.test(v) ? v.replace(" ", "T") : v);
  if (Number.isNaN(d.getTime())) return v;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function describeTrigger(task: Task): string {
  const c = task.trigger_config ?? {};
  if (task.trigger_type === "once") return typeof c.run_at === "string" && c.run_at ? formatTime(c.run_at) : t("scheduler.once");
  if (task.trigger_type === "interval") {
    const total = intervalSeconds(c) ?? 0;
    if (total < 60) return `${t("scheduler.interval")} ${total}s`;
    const { value, unit } = splitInterval(total);
    return unit === "seconds" ? `${t("scheduler.interval")} ${total}s` : `${t("scheduler.interval")} ${value}${t(`scheduler.units.${unit}`)}`;
  }
  const expr = typeof c.cron === "string" ? c.cron : "";
  const r = recogniseCron(expr);
  if (!r) return expr;
  const time = `${pad(r.hour)}:${pad(r.minute)}`;
  if (r.mode === "daily") return `${t("scheduler.daily")} ${time}`;
  if (r.mode === "weekly") return `${t(`scheduler.weekdays.${r.weekday % 7}` as TextKey)} ${time}`;
  return `${t("scheduler.monthly")} ${t("scheduler.dayOfMonth", { day: r.day })} ${time}`;
}

export type Tab = "active" | "completed" | "all";

export function tabOf(task: Task): "active" | "completed" | null {
  if (["pending", "scheduled", "running"].includes(task.status)) return "active";
  if (task.status === "disabled" && task.enabled) return "active";
  if (["completed", "failed", "cancelled"].includes(task.status)) return "completed";
  return null;
}

export function tabCounts(tasks: Task[]): Record<Tab, number> {
  return {
    active: tasks.filter((x) => tabOf(x) === "active").length,
    completed: tasks.filter((x) => tabOf(x) === "completed").length,
    all: tasks.length,
  };
}

export function filterTasks(tasks: Task[], tab: Tab, search: string): Task[] {
  const q = search.trim().toLowerCase();
  return tasks.filter(
    (x) =>
      (tab === "all" || tabOf(x) === tab) &&
      (!q || [x.name, x.reminder_message, x.prompt].some((s) => (s ?? "").toLowerCase().includes(q))),
  );
}

// ---- delivery targets ----------------------------------------------------

// Names with a text of their own in each language come from the tables.
const CHANNEL_TEXTS: Record<string, TextKey> = {
  dingtalk: "status.channels.dingtalk",
  feishu: "status.channels.feishu",
  wework: "status.channels.wework",
  wework_ws: "status.channels.wework",
  wework_bot: "status.channels.wework",
  wechat: "status.channels.wechat",
};
const CHANNEL_LABELS: Record<string, string> = {
  telegram: "Telegram",
  qqbot: "QQ",
  onebot: "QQ(OneBot)",
  onebot_reverse: "QQ(OneBot)",
  discord: "Discord",
  slack: "Slack",
  whatsapp: "WhatsApp",
  web: "Web",
};

export function channelLabel(type: string): string {
  return type in CHANNEL_TEXTS ? t(CHANNEL_TEXTS[type]) : (CHANNEL_LABELS[type] ?? type);
}

export function shortId(id: string): string {
  return id.length > 16 ? `${id.slice(0, 8)}…${id.slice(-6)}` : id;
}

/** The group heading of a target: channel label, " · ", bot name (else the bot part of the id). */
export function targetGroup(x: Target): string {
  const i = x.channel_id.indexOf(":");
  const type = i < 0 ? x.channel_id : x.channel_id.slice(0, i);
  const bot = x.bot_display_name || (i < 0 ? "" : x.channel_id.slice(i + 1));
  return bot ? `${channelLabel(type)} · ${bot}` : channelLabel(type);
}

export function targetName(x: Target): string {
  return x.alias || x.chat_name || (x.chat_id ? shortId(x.chat_id) : "") || x.bot_display_name || x.channel_id;
}

export function targetMark(x: Target): "link" | "group" | "private" {
  if (!x.chat_id) return "link";
  return x.chat_type === "group" ? "group" : "private";
}

export const targetKey = (channel_id: string, chat_id: string | null | undefined) => (channel_id ? `${channel_id}|${chat_id ?? ""}` : "");

/** Targets grouped by heading, in first-seen order. */
export function groupTargets(targets: Target[]): Array<{ group: string; targets: Target[] }> {
  const out: Array<{ group: string; targets: Target[] }> = [];
  for (const x of targets) {
    const g = targetGroup(x);
    const hit = out.find((o) => o.group === g);
    if (hit) hit.targets.push(x);
    else out.push({ group: g, targets: [x] });
  }
  return out;
}

/** Whether the form's target is one no longer offered. */
export function targetGone(f: Pick<TaskForm, "channel_id" | "chat_id">, targets: Target[]): boolean {
  if (!f.channel_id) return false;
  return !targets.some((x) => targetKey(x.channel_id, x.chat_id) === targetKey(f.channel_id, f.chat_id));
}

// ---- requests ------------------------------------------------------------

/** Throws the answer's `error` as a failure. */
function checked<T extends { error?: unknown }>(j: T): T {
  if (j && j.error) throw new Error(String(j.error));
  return j;
}

export async function loadTasks(c: ViewClient): Promise<Task[]> {
  const j = checked(await c.get<{ tasks?: Task[]; error?: string }>("/api/scheduler/tasks"));
  return Array.isArray(j.tasks) ? j.tasks : [];
}

export async function loadTargets(c: ViewClient): Promise<Target[]> {
  const j = checked(await c.get<{ channels?: Target[]; error?: string }>("/api/scheduler/channels"));
  return Array.isArray(j.channels) ? j.channels : [];
}

const path = (id: string) => `/api/scheduler/tasks/${encodeURIComponent(id)}`;

export async function saveTask(c: ViewClient, f: TaskForm, id: string | null): Promise<void> {
  const body = taskBody(f);
  checked(id ? await c.put(path(id), body) : await c.post("/api/scheduler/tasks", body));
}

export const deleteTask = async (c: ViewClient, id: string) => void checked(await c.del(path(id)));
export const toggleTask = async (c: ViewClient, id: string) => void checked(await c.post(`${path(id)}/toggle`, {}));
export const triggerTask = async (c: ViewClient, id: string) => void checked(await c.post(`${path(id)}/trigger`, {}));

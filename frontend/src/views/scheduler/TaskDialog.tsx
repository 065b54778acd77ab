// The create/edit form of a scheduled task.
import { useState } from "react";
import { useT, type TextKey } from "../../i18n";
import { toastError, toastSuccess } from "../../platform";
import { Modal } from "../../ui/ViewFrame";
import type { ViewClient } from "../../service/viewClient";
import {
  EMPTY_FORM, groupTargets, saveTask, targetGone, targetKey, targetMark, targetName, taskToForm, validateForm,
  type IntervalUnit, type ScheduleMode, type Target, type Task, type TaskForm, type TaskType,
} from "./scheduler";
import { isStale } from "../../service/backend/connection";

const MODES: ScheduleMode[] = ["once", "interval", "daily", "weekly", "monthly", "custom"];
const UNITS: IntervalUnit[] = ["seconds", "minutes", "hours", "days"];
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

export function TaskDialog(p: { client: ViewClient; task: Task | null; targets: Target[]; onClose: () => void; onSaved: () => void }) {
  const t = useT();
  const [f, setF] = useState<TaskForm>(() => (p.task ? taskToForm(p.task) : { ...EMPTY_FORM }));
  const [saving, setSaving] = useState(false);
  const set = (patch: Partial<TaskForm>) => setF((prev) => ({ ...prev, ...patch }));
  const gone = targetGone(f, p.targets);

  const save = async () => {
    const bad = validateForm(f);
    if (bad) {
      toastError(bad);
      return;
    }
    setSaving(true);
    try {
      await saveTask(p.client, f, p.task?.id ?? null);
      toastSuccess(t(p.task ? "scheduler.saved" : "scheduler.created"));
      p.onSaved();
    } catch (e) {
      if (isStale(e)) return;
      toastError(e);
    } finally {
      setSaving(false);
    }
  };

  const num = (v: string, min: number, max: number) => Math.min(max, Math.max(min, Math.floor(Number(v) || 0)));
  const timeFields = (
    <span className="sch-inline">
      <select aria-label="hour" value={f.timeHour} onChange={(e) => set({ timeHour: Number(e.target.value) })}>
        {range(0, 23).map((h) => <option key={h} value={h}>{String(h).padStart(2, "0")}</option>)}
      </select>
      :
      <select aria-label="minute" value={f.timeMinute} onChange={(e) => set({ timeMinute: Number(e.target.value) })}>
        {range(0, 59).map((m) => <option key={m} value={m}>{String(m).padStart(2, "0")}</option>)}
      </select>
    </span>
  );

  return (
    <Modal title={t(p.task ? "scheduler.edit" : "scheduler.create")} onClose={p.onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={p.onClose}>{t("scheduler.cancel")}</button>
          <button type="button" className="btn primary" data-action="scheduler-save" disabled={saving} onClick={() => void save()}>
            {t("scheduler.save")}
          </button>
        </>
      }>
      <div className="vf-form sch-form">
        <label htmlFor="sch-name">{t("scheduler.form.name")}</label>
        <input id="sch-name" value={f.name} onChange={(e) => set({ name: e.target.value })} />
        <label htmlFor="sch-type">{t("scheduler.form.taskType")}</label>
        <select id="sch-type" value={f.task_type} onChange={(e) => set({ task_type: e.target.value as TaskType })}>
          <option value="reminder">{t("scheduler.type.reminder")}</option>
          <option value="task">{t("scheduler.type.task")}</option>
        </select>
        <label htmlFor="sch-mode">{t("scheduler.form.schedule")}</label>
        <select id="sch-mode" value={f.scheduleMode} onChange={(e) => set({ scheduleMode: e.target.value as ScheduleMode })}>
          {MODES.map((m) => <option key={m} value={m}>{t(`scheduler.${m}`)}</option>)}
        </select>
        {f.scheduleMode === "once" && (
          <>
            <label htmlFor="sch-runat">{t("scheduler.form.runAt")}</label>
            <input id="sch-runat" type="datetime-local" value={f.runAt} onChange={(e) => set({ runAt: e.target.value })} />
          </>
        )}
        {f.scheduleMode === "interval" && (
          <>
            <label htmlFor="sch-every">{t("scheduler.form.every")}</label>
            <span className="sch-inline">
              <input id="sch-every" type="number" min={1} value={f.intervalValue} onChange={(e) => set({ intervalValue: num(e.target.value, 1, 1_000_000) })} />
              <select aria-label="unit" value={f.intervalUnit} onChange={(e) => set({ intervalUnit: e.target.value as IntervalUnit })}>
                {UNITS.map((u) => <option key={u} value={u}>{t(`scheduler.units.${u}`)}</option>)}
              </select>
            </span>
          </>
        )}
        {f.scheduleMode === "weekly" && (
          <>
            <label>{t("scheduler.form.weekday")}</label>
            <select aria-label="weekday" value={f.weekday} onChange={(e) => set({ weekday: Number(e.target.value) })}>
              {[1, 2, 3, 4, 5, 6, 0].map((d) => <option key={d} value={d}>{t(`scheduler.weekdays.${d}` as TextKey)}</option>)}
            </select>
          </>
        )}
        {f.scheduleMode === "monthly" && (
          <>
            <label>{t("scheduler.form.day")}</label>
            <select aria-label="day" value={f.dayOfMonth} onChange={(e) => set({ dayOfMonth: Number(e.target.value) })}>
              {range(1, 31).map((d) => <option key={d} value={d}>{t("scheduler.dayOfMonth", { day: d })}</option>)}
            </select>
          </>
        )}
        {(f.scheduleMode === "daily" || f.scheduleMode === "weekly" || f.scheduleMode === "monthly") && (
          <>
            <label>{t("scheduler.form.time")}</label>
            {timeFields}
          </>
        )}
        {f.scheduleMode === "custom" && (
          <>
            <label htmlFor="sch-cron">{t("scheduler.form.cron")}</label>
            <input id="sch-cron" value={f.cronExpr} placeholder="0 9 * * 1-5" onChange={(e) => set({ cronExpr: e.target.value })} />
          </>
        )}
        {f.task_type === "reminder" ? (
          <>
            <label htmlFor="sch-msg">{t("scheduler.form.message")}</label>
            <textarea id="sch-msg" value={f.reminder_message} onChange={(e) => set({ reminder_message: e.target.value })} />
          </>
        ) : (
          <>
            <label htmlFor="sch-prompt">{t("scheduler.form.prompt")}</label>
            <textarea id="sch-prompt" value={f.prompt} onChange={(e) => set({ prompt: e.target.value })} />
          </>
        )}
        <label htmlFor="sch-target">{t("scheduler.target")}</label>
        <select id="sch-target" className={`sch-target${gone ? " gone" : ""}`} value={targetKey(f.channel_id, f.chat_id)}
          onChange={(e) => {
            const v = e.target.value;
            const i = v.indexOf("|");
            set(i < 0 ? { channel_id: "", chat_id: "" } : { channel_id: v.slice(0, i), chat_id: v.slice(i + 1) });
          }}>
          <option value="">{t("scheduler.noTarget")}</option>
          {gone && <option value={targetKey(f.channel_id, f.chat_id)}>{`${f.channel_id} ${f.chat_id} ${t("scheduler.targetGone")}`}</option>}
          {groupTargets(p.targets).map((g) => (
            <optgroup key={g.group} label={g.group}>
              {g.targets.map((x) => (
                <option key={targetKey(x.channel_id, x.chat_id)} value={targetKey(x.channel_id, x.chat_id)}>
                  {`${targetName(x)} · ${t(`scheduler.marks.${targetMark(x)}`)}`}
                </option>
              ))}
            </optgroup>
          ))}
        </select>
        <span />
        <label className="switch-row">
          <input type="checkbox" checked={f.enabled} onChange={(e) => set({ enabled: e.target.checked })} />
          {t("scheduler.form.enabled")}
        </label>
      </div>
    </Modal>
  );
}

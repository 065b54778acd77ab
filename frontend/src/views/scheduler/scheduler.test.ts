import { describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { fakeClient } from "../../service/fakeViewClient";
import {
  channelLabel, EMPTY_FORM, describeTrigger, filterTasks, formToTrigger, groupTargets, saveTask, shortId, tabCounts, targetGone, targetName,
  taskBody, taskToForm, validateForm, type Task, type TaskForm,
} from "./scheduler";

const form = (p: Partial<TaskForm>): TaskForm => ({ ...EMPTY_FORM, ...p });
const task = (p: Partial<Task>): Task => ({
  id: "t1", name: "n", task_type: "reminder", trigger_type: "once", trigger_config: {}, enabled: true, status: "scheduled", ...p,
});

describe("form to trigger", () => {
  it.each<[string, Partial<TaskForm>, object]>([
    ["once: T becomes a blank", { scheduleMode: "once", runAt: "2026-03-01T08:30" }, { trigger_type: "once", trigger_config: { run_at: "2026-03-01 08:30" } }],
    ["seconds", { scheduleMode: "interval", intervalValue: 45, intervalUnit: "seconds" }, { trigger_type: "interval", trigger_config: { interval_seconds: 45 } }],
    ["90 minutes", { scheduleMode: "interval", intervalValue: 90, intervalUnit: "minutes" }, { trigger_type: "interval", trigger_config: { interval_minutes: 90 } }],
    ["hours x 60", { scheduleMode: "interval", intervalValue: 3, intervalUnit: "hours" }, { trigger_type: "interval", trigger_config: { interval_minutes: 180 } }],
    ["2 days as 2880 minutes", { scheduleMode: "interval", intervalValue: 2, intervalUnit: "days" }, { trigger_type: "interval", trigger_config: { interval_minutes: 2880 } }],
    ["daily", { scheduleMode: "daily", timeHour: 7, timeMinute: 5 }, { trigger_type: "cron", trigger_config: { cron: "5 7 * * *" } }],
    ["weekly", { scheduleMode: "weekly", timeHour: 18, timeMinute: 0, weekday: 5 }, { trigger_type: "cron", trigger_config: { cron: "0 18 * * 5" } }],
    ["monthly", { scheduleMode: "monthly", timeHour: 9, timeMinute: 30, dayOfMonth: 15 }, { trigger_type: "cron", trigger_config: { cron: "30 9 15 * *" } }],
    ["custom as typed", { scheduleMode: "custom", cronExpr: " */5 * * * 1-5 " }, { trigger_type: "cron", trigger_config: { cron: "*/5 * * * 1-5" } }],
  ])("%s", (_n, f, want) => expect(formToTrigger(form(f))).toEqual(want));
});

describe("trigger to form", () => {
  it.each<[string, Pick<Task, "trigger_type" | "trigger_config">, Partial<TaskForm>]>([
    ["once: first blank to T, 16 characters", { trigger_type: "once", trigger_config: { run_at: "2026-03-01 08:30:00" } }, { scheduleMode: "once", runAt: "2026-03-01T08:30" }],
    ["90 minutes stay minutes", { trigger_type: "interval", trigger_config: { interval_minutes: 90 } }, { intervalValue: 90, intervalUnit: "minutes" }],
    ["2880 minutes are 2 days", { trigger_type: "interval", trigger_config: { interval_minutes: 2880 } }, { intervalValue: 2, intervalUnit: "days" }],
    ["parts are added", { trigger_type: "interval", trigger_config: { interval_hours: 1, interval_minutes: 30 } }, { intervalValue: 90, intervalUnit: "minutes" }],
    ["legacy interval key", { trigger_type: "interval", trigger_config: { interval: 120 } }, { intervalValue: 2, intervalUnit: "hours" }],
    ["odd seconds", { trigger_type: "interval", trigger_config: { interval_seconds: 45 } }, { intervalValue: 45, intervalUnit: "seconds" }],
    ["no numbers: 30 minutes", { trigger_type: "interval", trigger_config: { interval_minutes: "x" } }, { intervalValue: 30, intervalUnit: "minutes" }],
    ["a stored 0 opens as at least 1", { trigger_type: "interval", trigger_config: { interval_minutes: 0 } }, { intervalValue: 1, intervalUnit: "seconds" }],
    ["a negative one too", { trigger_type: "interval", trigger_config: { interval_seconds: -30 } }, { intervalValue: 1, intervalUnit: "seconds" }],
    ["daily", { trigger_type: "cron", trigger_config: { cron: "5 7 * * *" } }, { scheduleMode: "daily", timeHour: 7, timeMinute: 5 }],
    ["weekly", { trigger_type: "cron", trigger_config: { cron: "0 18 * * 5" } }, { scheduleMode: "weekly", weekday: 5, timeHour: 18 }],
    ["monthly", { trigger_type: "cron", trigger_config: { cron: "30 9 15 * *" } }, { scheduleMode: "monthly", dayOfMonth: 15, timeMinute: 30 }],
    ["weekday range is custom", { trigger_type: "cron", trigger_config: { cron: "0 9 * * 1-5" } }, { scheduleMode: "custom", cronExpr: "0 9 * * 1-5", timeHour: 9 }],
    ["step minute is custom", { trigger_type: "cron", trigger_config: { cron: "*/5 * * * *" } }, { scheduleMode: "custom", timeHour: 9, timeMinute: 0 }],
  ])("%s", (_n, tr, want) => expect(taskToForm(task(tr))).toMatchObject(want));

  it("round trip keeps the schedule", () => {
    for (const f of [form({ scheduleMode: "interval", intervalValue: 90 }), form({ scheduleMode: "weekly", weekday: 0, timeHour: 23, timeMinute: 59 })]) {
      const back = taskToForm(task(formToTrigger(f)));
      expect(formToTrigger(back)).toEqual(formToTrigger(f));
    }
  });
});

describe("descriptions", () => {
  it.each<[string, Pick<Task, "trigger_type" | "trigger_config">, string]>([
    ["once without time", { trigger_type: "once", trigger_config: {} }, "单次"],
    ["once with time", { trigger_type: "once", trigger_config: { run_at: "2026-03-01 08:30:00" } }, "2026-03-01 08:30"],
    ["under a minute", { trigger_type: "interval", trigger_config: { interval_seconds: 30 } }, "每隔 30s"],
    ["2 days", { trigger_type: "interval", trigger_config: { interval_minutes: 2880 } }, "每隔 2天"],
    ["90 minutes", { trigger_type: "interval", trigger_config: { interval_minutes: 90 } }, "每隔 90分钟"],
    ["daily", { trigger_type: "cron", trigger_config: { cron: "5 7 * * *" } }, "每天 07:05"],
    ["weekly", { trigger_type: "cron", trigger_config: { cron: "0 18 * * 1" } }, "周一 18:00"],
    ["weekly 7 is Sunday", { trigger_type: "cron", trigger_config: { cron: "0 18 * * 7" } }, "周日 18:00"],
    ["monthly", { trigger_type: "cron", trigger_config: { cron: "0 9 1 * *" } }, "每月 1 日 09:00"],
    ["other cron as it is", { trigger_type: "cron", trigger_config: { cron: "0 9 * * 1-5" } }, "0 9 * * 1-5"],
  ])("%s", (_n, tr, want) => expect(describeTrigger(task(tr))).toBe(want));
});

describe("validation order and body", () => {
  it.each<[string, Partial<TaskForm>, string | null]>([
    ["name", { name: " " }, "请填写任务名称"],
    ["once needs a time", { name: "a" }, "请选择执行时间"],
    ["custom needs cron", { name: "a", scheduleMode: "custom" }, "请填写 Cron 表达式"],
    ["reminder needs a message", { name: "a", scheduleMode: "daily" }, "请填写提醒内容"],
    ["task needs a prompt", { name: "a", scheduleMode: "daily", task_type: "task", reminder_message: "x" }, "请填写 Agent 指令"],
    ["valid", { name: "a", scheduleMode: "daily", reminder_message: "x" }, null],
  ])("%s", (_n, f, want) => expect(validateForm(form(f))).toBe(want));

  it("agent tasks send a null message; reminders an empty prompt; no target is empty", () => {
    expect(taskBody(form({ name: " a ", task_type: "task", prompt: "p", reminder_message: "m", scheduleMode: "daily" })))
      .toMatchObject({ name: "a", reminder_message: null, prompt: "p", channel_id: "", chat_id: "" });
    expect(taskBody(form({ name: "a", reminder_message: "m", prompt: "p", channel_id: "feishu:b", chat_id: "c" })))
      .toMatchObject({ reminder_message: "m", prompt: "", channel_id: "feishu:b", chat_id: "c" });
  });

  it("an answer with an error fails; update goes to PUT", async () => {
    const c = fakeClient({ "POST /api/scheduler/tasks": { error: "bad cron" }, "PUT /api/scheduler/tasks/t1": { ok: true } });
    await expect(saveTask(c, form({ name: "a" }), null)).rejects.toThrow("bad cron");
    await saveTask(c, form({ name: "a" }), "t1");
    expect(c.calls.map((x) => `${x.method} ${x.path}`)).toEqual(["POST /api/scheduler/tasks", "PUT /api/scheduler/tasks/t1"]);
  });
});

describe("tabs and search", () => {
  const tasks = [
    task({ id: "1", status: "scheduled", name: "Morning" }),
    task({ id: "2", status: "disabled", enabled: true, name: "x" }),
    task({ id: "3", status: "disabled", enabled: false, name: "y" }),
    task({ id: "4", status: "failed", name: "z", prompt: "Check MAIL" }),
    task({ id: "5", status: "completed", name: "w", reminder_message: "drink" }),
  ];
  it("disabled but enabled counts as active; plain disabled only under all", () => {
    expect(tabCounts(tasks)).toEqual({ active: 2, completed: 2, all: 5 });
    expect(filterTasks(tasks, "active", "").map((x) => x.id)).toEqual(["1", "2"]);
  });
  it("search covers name, message and prompt, case-insensitively", () => {
    expect(filterTasks(tasks, "all", "mail").map((x) => x.id)).toEqual(["4"]);
    expect(filterTasks(tasks, "all", "DRINK").map((x) => x.id)).toEqual(["5"]);
    expect(filterTasks(tasks, "completed", "morning")).toEqual([]);
  });
});

describe("delivery targets", () => {
  it("a 20-character id shows its first 8, an ellipsis and its last 6", () => {
    expect(shortId("abcdefghijklmnopqrst")).toBe("abcdefgh…opqrst");
    expect(shortId("abcdefghijklmnop")).toBe("abcdefghijklmnop");
  });
  it("names and groups", () => {
    const ts = [
      { channel_id: "feishu:bot1", chat_id: "oc_1", chat_type: "group", chat_name: "Team", bot_display_name: "Helper" },
      { channel_id: "feishu:bot1", chat_id: "ou_abcdefghijklmnopqr", bot_display_name: "Helper" },
      { channel_id: "telegram:tb", chat_id: "", alias: "" },
      { channel_id: "matrix:x", chat_id: "1", alias: "Ops" },
    ];
    expect(groupTargets(ts).map((g) => [g.group, g.targets.map(targetName)])).toEqual([
      ["飞书 · Helper", ["Team", "ou_abcde…mnopqr"]],
      ["Telegram · tb", ["telegram:tb"]],
      ["matrix · x", ["Ops"]],
    ]);
  });
  it("channel names follow the page's language", async () => {
    const types = ["feishu", "dingtalk", "wework_ws", "wechat", "telegram", "matrix"];
    expect(types.map(channelLabel)).toEqual(["飞书", "钉钉", "企业微信", "微信", "Telegram", "matrix"]);
    await setLanguage("en");
    try {
      expect(types.map(channelLabel)).toEqual(["Feishu", "DingTalk", "WeCom", "WeChat", "Telegram", "matrix"]);
    } finally {
      await setLanguage("zh");
    }
  });
  it("a stored target no longer offered is flagged", () => {
    const ts = [{ channel_id: "feishu:b", chat_id: "c" }];
    expect([targetGone({ channel_id: "feishu:b", chat_id: "c" }, ts), targetGone({ channel_id: "feishu:b", chat_id: "d" }, ts), targetGone({ channel_id: "", chat_id: "" }, ts)])
      .toEqual([false, true, false]);
  });
});

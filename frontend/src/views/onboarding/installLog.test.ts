import { describe, expect, it } from "vitest";
import { InstallRecorder, ZH_TASK_TEXTS, buildTasks, dateLabelOf, logHeader, type InstallTask } from "./installLog";

describe("install log helpers", () => {
  it("date label is the UTC time to the second", () => {
    expect(dateLabelOf(new Date("2026-12-12T12:30:05.987Z"))).toBe("2026-12-12_12-30-05");
    expect(dateLabelOf(new Date("2027-01-02T03:04:05+08:00"))).toBe("2027-01-01_19-04-05");
  });

  it("header shows empty fields as nothing and a missing key variable as (无)", () => {
    expect(logHeader([], {}).slice(0, 3)).toEqual(["", "=== LLM 配置 ===", "  (无)"]);
    expect(logHeader([{ name: "x" }], {})[2]).toBe("  - x: base_url=, model=, api_key_env=(无)");
    expect(logHeader([], {}).at(-1)).toBe("=== 流程日志 ===");
  });

  it("a task change reaches the rows and, stamped with its label, the file; a detail change only the rows", () => {
    const rows: InstallTask[][] = [];
    const file: string[] = [];
    const tasks = buildTasks({ cli: { brivok: true, bv: false, addToPath: false, autostart: false }, lists: { endpoints: [], compiler: [], stt: [] } }, ZH_TASK_TEXTS);
    const rec = new InstallRecorder(tasks, {
      now: () => new Date(2026, 11, 12, 8, 5, 9), onTasks: (t) => rows.push(t), onLog: () => {}, fileLine: (l) => file.push(l),
    });
    expect(rows[0].map((t) => [t.id, t.label, t.status])).toEqual([
      ["workspace", "准备工作区", "pending"], ["backend-check", "检查后端环境", "pending"], ["cli", "注册 CLI 命令 (brivok)", "pending"],
      ["service-start", "启动后端服务", "pending"], ["http-wait", "等待 HTTP 服务就绪", "pending"], ["llm-config", "保存 LLM 配置", "skipped"],
      ["env-save", "保存环境变量", "pending"],
    ]);
    rec.setTask("cli", "error", "short", "the whole long error");
    rec.setDetail("http-wait", "已等待 2s...");
    rec.setTask("autostart", "done");
    expect(file).toEqual(["[08:05:09] [任务] 注册 CLI 命令 (brivok): error - the whole long error"]);
    expect(rows.at(-1)!.find((t) => t.id === "cli")).toMatchObject({ status: "error", detail: "short" });
    expect(rows.at(-1)!.find((t) => t.id === "http-wait")).toMatchObject({ status: "pending", detail: "已等待 2s..." });
    expect(rows).toHaveLength(3);
  });
});

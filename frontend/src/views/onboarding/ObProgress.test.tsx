// @vitest-environment happy-dom
import { act } from "react";
import { mount } from "../../ui/testMount";
import { describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import type { InstallTask } from "./install";
import { DonePage } from "./ObProgress";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;


const TASKS: InstallTask[] = [
  { id: "workspace", label: "准备工作区", status: "done" },
  { id: "backend-check", label: "检查后端环境", status: "error", detail: "pip install failed: 1" },
  { id: "cli", label: "注册 CLI 命令 (brivok, bv)", status: "done" },
  { id: "service-start", label: "启动后端服务", status: "error", detail: "后端可执行文件不存在: /r/venv/bin/python" },
  { id: "http-wait", label: "等待 HTTP 服务就绪", status: "skipped", detail: "服务启动失败" },
  { id: "llm-config", label: "保存 LLM 配置", status: "skipped" },
  { id: "env-save", label: "保存环境变量", status: "done", detail: "0 项" },
];

describe("the done page", () => {
  it.each([
    ["zh", "安装日志：/r/logs/onboarding-1.log"],
    ["en", "Install log: /r/logs/onboarding-1.log"],
  ])("with the error flag (%s): a warning mark, each failed task with its detail and the log path", async (lang, logLine) => {
    setLanguage(lang as "zh" | "en");
    const host = await mount(<DonePage error tasks={TASKS} logPath="/r/logs/onboarding-1.log" onEnter={() => {}} />);
    expect(host.querySelector("#ob-done-mark")!.className).toContain("warn");
    expect(host.querySelector("#ob-done-mark svg")).not.toBeNull();
    const rows = [...host.querySelectorAll("#ob-done-warn li")].map((li) => [li.getAttribute("data-task"), li.textContent]);
    expect(rows).toEqual([
      ["backend-check", "检查后端环境pip install failed: 1"],
      ["service-start", "启动后端服务后端可执行文件不存在: /r/venv/bin/python"],
    ]);
    expect(host.querySelector("#ob-done-log")!.textContent).toBe(logLine);
    await act(async () => setLanguage("zh"));
  });

  it("without the error flag: the check mark and no warning card", async () => {
    setLanguage("zh");
    const host = await mount(<DonePage error={false} tasks={TASKS.slice(0, 1)} logPath="/r/l.log" onEnter={() => {}} />);
    expect(host.querySelector("#ob-done-mark")!.className).toContain("ok");
    expect(host.querySelector("#ob-done-warn")).toBeNull();
    expect(host.textContent).toContain("配置完成！");
  });
});

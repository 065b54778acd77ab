// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { mount, remount } from "../../ui/testMount";
import { setLanguage } from "../../i18n";
import { TaskDetail } from "./ProjectsView";
import type { OrgApi } from "./api";

setLanguage("zh");

describe("task detail", () => {
  it("resets when another task is chosen: one failed load does not stay for the tasks after it", async () => {
    const api = {
      taskDetail: async (_o: string, t: string) => (t === "bad" ? Promise.reject(new Error("HTTP 500")) : { title: `任务 ${t}` }),
      taskTimeline: async (_o: string, t: string) => (t === "bad" ? Promise.reject(new Error("HTTP 500")) : { timeline: [] }),
    } as unknown as OrgApi;
    const view = (task: string) => <TaskDetail api={api} orgId="o1" taskId={task} onClose={() => {}} />;
    const host = await mount(view("bad"));
    await act(async () => {});
    expect(host.textContent).toContain("无法加载任务详情");
    await remount(host, view("t2"));
    await act(async () => {});
    expect(host.textContent).not.toContain("无法加载任务详情");
    expect(host.querySelector("h4")?.textContent).toBe("任务 t2");
  });

  it("a slow answer for the task before never shows over the chosen one", async () => {
    let slow!: (v: unknown) => void;
    const api = {
      taskDetail: (_o: string, t: string) => (t === "t1" ? new Promise((r) => (slow = r)) : Promise.resolve({ title: `任务 ${t}` })),
      taskTimeline: async () => ({ timeline: [] }),
    } as unknown as OrgApi;
    const view = (task: string) => <TaskDetail api={api} orgId="o1" taskId={task} onClose={() => {}} />;
    const host = await mount(view("t1"));
    await remount(host, view("t2"));
    await act(async () => {});
    await act(async () => slow({ title: "任务 t1" }));
    expect(host.querySelector("h4")?.textContent).toBe("任务 t2");
  });
});

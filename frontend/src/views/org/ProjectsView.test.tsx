// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { mount, remount } from "../../ui/testMount";
import { setLanguage } from "../../i18n";
import { ProjectsView, TaskDetail } from "./ProjectsView";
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

const type = (placeholder: string, value: string) =>
  act(async () => {
    const el = document.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`)!;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
const press = (text: string) =>
  act(async () => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!.click());
const valueOf = (placeholder: string) => document.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`)!.value;

describe("projects", () => {
  // A refused creation keeps what was typed and names the failure.
  const failures: Array<[string, string, string, string]> = [
    ["a project", "项目名称", "新建项目", "创建项目失败: HTTP 500: boom"],
    ["a task", "任务标题", "新建任务", "创建任务失败: HTTP 500: boom"],
  ];
  it.each(failures)("a failed creation of %s keeps the typed text and shows the error", async (_n, field, button, error) => {
    const errors: string[] = [];
    const api = {
      projects: async () => [{ id: "p1", name: "项目一", tasks: [] }],
      createProject: async () => Promise.reject(new Error("HTTP 500: boom")),
      createTask: async () => Promise.reject(new Error("HTTP 500: boom")),
    } as unknown as OrgApi;
    await mount(<ProjectsView api={api} orgId="o1" nodes={[]} confirm={async () => true} error={(e) => void errors.push(e)} />);
    await act(async () => {});
    await type(field, "写好的名字");
    await press(button);
    await act(async () => {});
    expect(errors).toEqual([error]);
    expect(valueOf(field)).toBe("写好的名字");
  });

  it("a late list of the organisation before never shows under the one turned to", async () => {
    let answerO1!: (v: unknown) => void;
    const api = {
      projects: (org: string) => (org === "o1" ? new Promise((r) => (answerO1 = r)) : new Promise(() => {})),
    } as unknown as OrgApi;
    const view = (org: string) => <ProjectsView api={api} orgId={org} nodes={[]} confirm={async () => true} error={() => {}} />;
    const host = await mount(view("o1"));
    await remount(host, view("o2"));
    await act(async () => answerO1([{ id: "p1", name: "o1 的项目", tasks: [] }]));
    expect(host.textContent).not.toContain("o1 的项目");
  });
});

// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { mount, remount } from "../../ui/testMount";
import { setLanguage } from "../../i18n";
import { NodePanel } from "./NodePanel";
import { defaultNode } from "./graph";
import type { OrgApi } from "./api";

setLanguage("zh");

const clickText = (text: string) =>
  act(async () => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!.click());

describe("the node panel's loads", () => {
  // Each load is started for node a and the panel turns to node b; a's answer arrives last and never
  // shows under b, whether b loaded its own meanwhile (the tasks tab) or not (the preview is asked for).
  const cases: Array<[string, string, (api: Record<string, unknown>, slow: Promise<unknown>) => void, string, string]> = [
    ["the tasks tab", "任务", (api, slow) => {
      api.nodeTasks = (_o: string, node: string) => (node === "a" ? slow : Promise.resolve({ assigned: [{ title: "b 的任务" }], delegated: [] }));
      api.activePlan = async () => null;
    }, "a 的任务", "b 的任务"],
    ["the prompt preview", "身份", (api, slow) => {
      api.promptPreview = (_o: string, node: string) => (node === "a" ? slow : Promise.resolve("b 的提示词"));
    }, "a 的提示词", ""],
  ];
  it.each(cases)("%s: a late answer for the node before is dropped", async (name, tab, wire, late, own) => {
    let answer!: (v: unknown) => void;
    const slow = new Promise((r) => (answer = r));
    const api: Record<string, unknown> = {};
    wire(api, slow);
    const view = (id: string) => (
      <NodePanel orgId="o1" node={defaultNode({ id, role_title: `节点 ${id}` })} api={api as unknown as OrgApi} live liveData={null}
        choices={{ mcp: [], skills: [], profiles: [] }} patch={() => {}} commit={() => {}} talk={() => {}} error={() => {}} />
    );
    const host = await mount(view("a"));
    await clickText(tab);
    const preview = name === "the prompt preview";
    if (preview) await clickText("预览提示词");
    await remount(host, view("b"));
    await act(async () => {});
    expect(host.textContent).toContain(own);
    await act(async () => answer(preview ? late : { assigned: [{ title: late }], delegated: [] }));
    expect(host.textContent).not.toContain(late);
    expect(host.textContent).toContain(own);
  });
});

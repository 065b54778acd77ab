// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mount, remount } from "../../ui/testMount";
import { setLanguage } from "../../i18n";
import { CommandConsole } from "./CommandConsole";
import type { OrgApi } from "./api";
import type { OrgEvent } from "./live";

setLanguage("zh");

let scopes = 0;

/** A backend that keeps each conversation's history and answers commands when told. */
function backend() {
  // Each test talks to a backend of its own: no console session of another test is found.
  const scope = `http://backend-${++scopes}`;
  const finished = new Set<string>();
  const held: Record<string, Array<{ role: string; content: string }>> = {
    org_o1_node_a: [{ role: "user", content: "a 的旧消息" }],
    org_o1_node_b: [{ role: "user", content: "b 的旧消息" }],
  };
  const log: string[] = [];
  const listeners = new Set<(ev: OrgEvent) => void>();
  let n = 0;
  const api = {
    history: async (conv: string) => ({ messages: held[conv] ?? [] }),
    storeHistory: async (conv: string, messages: Array<{ role: string; content: string }>, replace?: boolean) => {
      log.push(`store ${conv}`);
      held[conv] = replace === false ? [...(held[conv] ?? []), ...messages] : messages;
    },
    clearHistory: async () => {},
    command: async (_org: string, content: string, target: string | null) => {
      log.push(`command ${target} ${content}`);
      return { command_id: `c${++n}` };
    },
    commandStatus: async (_org: string, id: string) => {
      log.push(`poll ${id}`);
      return finished.has(id) ? { status: "done", result: { result: `结果 ${id}` } } : { status: "running" };
    },
  } as unknown as OrgApi;
  const onOrgEvent = (fn: (ev: OrgEvent) => void) => {
    listeners.add(fn);
    return () => void listeners.delete(fn);
  };
  const emit = (ev: OrgEvent) => act(async () => listeners.forEach((l) => l(ev)));
  return { api, scope, held, log, onOrgEvent, emit, finish: (id: string) => finished.add(id) };
}

async function typeAndSend(text: string) {
  const ta = document.querySelector("textarea")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(ta, text);
    ta.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => document.querySelector<HTMLButtonElement>(".org-console footer button")!.click());
}

const shown = () => [...document.querySelectorAll(".org-msg pre")].map((e) => e.textContent);

describe("the command console", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] }));
  afterEach(() => vi.useRealTimers());

  it("a command whose console turned to another node goes on: its result is stored under its own node and shown there again", async () => {
    const b = backend();
    const view = (node: string) => <CommandConsole api={b.api} scope={b.scope} orgId="o1" nodeId={node} onOrgEvent={b.onOrgEvent} onClose={() => {}} />;
    const host = await mount(view("a"));
    expect(shown()).toEqual(["a 的旧消息"]);
    await typeAndSend("给 a 的命令");
    await remount(host, view("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(shown()).toEqual(["b 的旧消息"]);
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    b.finish("c1");
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    await act(async () => vi.advanceTimersByTimeAsync(200));
    expect(b.held.org_o1_node_b).toEqual([{ role: "user", content: "b 的旧消息" }]);
    expect(b.held.org_o1_node_a.map((m) => m.content)).toEqual(["a 的旧消息", "给 a 的命令", "结果 c1"]);
    expect(b.log.filter((x) => x.startsWith("store"))).toEqual(["store org_o1_node_a"]);
    // Once stored, a's command polls no more.
    const polls = b.log.filter((x) => x.startsWith("poll")).length;
    await act(async () => vi.advanceTimersByTimeAsync(20_000));
    expect(b.log.filter((x) => x.startsWith("poll")).length).toBe(polls);
    await remount(host, view("a"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(shown()).toEqual(["a 的旧消息", "给 a 的命令", "结果 c1"]);
  });

  it("closing the console mid-command: the result is stored with the exchange and shown when it opens again", async () => {
    const b = backend();
    const view = (open: boolean) => (open ? <CommandConsole api={b.api} scope={b.scope} orgId="o1" nodeId="a" onOrgEvent={b.onOrgEvent} onClose={() => {}} /> : <div />);
    const host = await mount(view(true));
    await typeAndSend("长命令");
    await remount(host, view(false));
    b.finish("c1");
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    await act(async () => vi.advanceTimersByTimeAsync(200));
    expect(b.held.org_o1_node_a.map((m) => m.content)).toEqual(["a 的旧消息", "长命令", "结果 c1"]);
    await remount(host, view(true));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(shown()).toEqual(["a 的旧消息", "长命令", "结果 c1"]);
  });

  it("a quick return to a node's console loses none of its history", async () => {
    const b = backend();
    const view = (node: string) => <CommandConsole api={b.api} scope={b.scope} orgId="o1" nodeId={node} onOrgEvent={b.onOrgEvent} onClose={() => {}} />;
    const host = await mount(view("a"));
    await typeAndSend("第一条");
    await b.emit({ event: "org:command_done", data: { org_id: "o1", command_id: "c1", result: { result: "完成一" } } });
    // To b and straight back, before the 100 ms after the command.
    await remount(host, view("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    await remount(host, view("a"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    await typeAndSend("第二条");
    await b.emit({ event: "org:command_done", data: { org_id: "o1", command_id: "c2", result: { result: "完成二" } } });
    await act(async () => vi.advanceTimersByTimeAsync(500));
    const all = ["a 的旧消息", "第一条", "完成一", "第二条", "完成二"];
    expect(b.held.org_o1_node_a.map((m) => m.content)).toEqual(all);
    expect(shown()).toEqual(all);
  });

  it("reopening a node's console shows its own stored history, with the finished command", async () => {
    const b = backend();
    const view = (node: string) => <CommandConsole api={b.api} scope={b.scope} orgId="o1" nodeId={node} onOrgEvent={b.onOrgEvent} onClose={() => {}} />;
    const host = await mount(view("a"));
    await typeAndSend("计划");
    await b.emit({ event: "org:command_done", data: { org_id: "o1", command_id: "c1", result: { result: "完成" } } });
    await act(async () => vi.advanceTimersByTimeAsync(200));
    await remount(host, view("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    await remount(host, view("a"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(shown()).toEqual(["a 的旧消息", "计划", "完成"]);
  });
});

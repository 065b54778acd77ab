// The console's events with live mode on and off, against a real loopback server's stored events.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { startServer, type TestServer } from "../../service/testServer";
import { orgApi } from "./api";
import { makeRequest } from "./OrgEditorHost";
import { OrgEventHub } from "./orgEvents";
import { CommandRun } from "./console";
import type { OrgEvent } from "./live";

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("the console's organisation events", () => {
  let srv: TestServer;
  let events: Array<Record<string, unknown>>;
  let hub: OrgEventHub;
  let ticks: Array<() => void>;
  const tick = async () => {
    ticks.forEach((f) => f());
    await wait(150);
  };

  beforeEach(async () => {
    events = [{ id: "old", event_type: "node_status_change", actor: "ceo", data: { status: "busy" }, timestamp: 1 }];
    srv = await startServer({ "GET /api/orgs/o/events": () => ({ json: events }) });
    ticks = [];
    hub = new OrgEventHub("o", {
      api: orgApi(makeRequest(srv.base)),
      openSocket: () => null,
      pollEvents: true,
      setInterval: (fn) => (ticks.push(fn), ticks.length),
      clearInterval: (h) => (ticks[(h as number) - 1] = () => {}),
    });
    await wait(0);
  });
  afterEach(async () => {
    hub.stop();
    await srv.close();
  });

  const commandDone = { id: "e2", event_type: "command_done", actor: "", data: { command_id: "c1", result: { result: "all done" } }, timestamp: 3 };
  const progress = { id: "e1", event_type: "node_status_change", actor: "cto", data: { status: "busy", current_task: "plan" }, timestamp: 2 };

  // Live mode off (the hub polls itself) and on (live mode hands its events over).
  const modes: Array<[string, boolean]> = [
    ["live mode off", false],
    ["live mode on", true],
  ];
  it.each(modes)("%s: progress lines and org:command_done reach a running command", async (_n, live) => {
    hub.setLive(live);
    const texts: string[] = [];
    const run = new CommandRun(
      { post: async () => ({ command_id: "c1" }), poll: async () => ({ status: "running" }), setInterval: () => 0, clearInterval: () => {}, now: () => 0 },
      (t) => texts.push(t),
    );
    const off = hub.listen((ev: OrgEvent) => run.event(ev.event, ev.data));
    await run.start("go", null);
    if (!live) await hub.seeded;
    events.push(progress, commandDone);
    if (live) {
      // What live mode passes on, and nothing polled twice.
      for (const ev of [
        { event: "org:node_status", data: { org_id: "o", node_id: "cto", status: "busy", current_task: "plan" } },
        { event: "org:command_done", data: { org_id: "o", command_id: "c1", result: { result: "all done" } } },
      ])
        hub.dispatch(ev);
      expect(srv.hits).toEqual([]);
    } else await tick();
    expect(await run.done).toEqual({ text: "> [START] **cto** 开始处理：plan\n\n---\n\nall done", failed: false });
    off();
  });

  it("polls only while a listener waits and live mode is off; stored events from before count as seen", async () => {
    expect(srv.hits).toEqual([]);
    const got: string[] = [];
    const off = hub.listen((ev) => got.push(`${ev.event} ${String(ev.data.node_id)}`));
    await hub.seeded;
    await tick();
    expect(got).toEqual([]);
    events.push(progress);
    await tick();
    for (let i = 0; i < 50 && !got.length; i++) await wait(100);
    expect(got).toEqual(["org:node_status cto"]);
    hub.setLive(true);
    const polls = srv.hits.length;
    await tick();
    expect(srv.hits.length).toBe(polls);
    hub.dispatch({ event: "org:node_status", data: { org_id: "other", node_id: "x", status: "busy" } });
    expect(got).toHaveLength(1);
    off();
  });
});

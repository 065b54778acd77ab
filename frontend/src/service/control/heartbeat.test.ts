import { describe, expect, it } from "vitest";
import { applyTick, newCounters, startGrace, type HealthResult, type HeartbeatState, type TickContext } from "./heartbeat";

type Step = "ok" | "fail";

interface Case {
  name: string;
  isDesktop?: boolean;
  mode?: "local" | "remote";
  pidAlive?: boolean | "throw";
  start?: HeartbeatState;
  steps: Step[];
  states: HeartbeatState[];
  tray: string[];
  pidChecks: number;
}

const cases: Case[] = [
  {
    name: "four failures give suspect without tray calls, the fifth asks the process and degrades once",
    start: "alive",
    pidAlive: true,
    steps: ["fail", "fail", "fail", "fail", "fail", "fail", "fail"],
    states: ["alive", "suspect", "suspect", "suspect", "degraded", "degraded", "degraded"],
    tray: ["degraded"],
    pidChecks: 3,
  },
  {
    name: "degraded needs two consecutive successes to be alive again",
    start: "alive",
    pidAlive: true,
    steps: ["fail", "fail", "fail", "fail", "fail", "ok", "ok", "ok"],
    states: ["alive", "suspect", "suspect", "suspect", "degraded", "degraded", "alive", "alive"],
    tray: ["degraded", "alive"],
    pidChecks: 1,
  },
  {
    name: "a failure between successes resets the recovery count",
    start: "alive",
    pidAlive: true,
    steps: ["fail", "fail", "ok", "fail", "ok", "ok"],
    states: ["alive", "suspect", "suspect", "suspect", "suspect", "alive"],
    tray: ["alive"],
    pidChecks: 0,
  },
  {
    name: "dead comes back with one success",
    steps: ["ok"],
    states: ["alive"],
    tray: ["alive"],
    pidChecks: 0,
  },
  {
    name: "a dead process turns degraded into dead",
    start: "degraded",
    pidAlive: false,
    steps: ["fail", "fail", "fail", "fail", "fail"],
    states: ["degraded", "suspect", "suspect", "suspect", "dead"],
    tray: ["dead"],
    pidChecks: 1,
  },
  {
    name: "a failing process check counts as dead",
    start: "alive",
    pidAlive: "throw",
    steps: ["fail", "fail", "fail", "fail", "fail"],
    states: ["alive", "suspect", "suspect", "suspect", "dead"],
    tray: ["dead"],
    pidChecks: 1,
  },
  {
    name: "the web page goes straight to dead without process check or tray",
    isDesktop: false,
    mode: "remote",
    start: "alive",
    pidAlive: true,
    steps: ["fail", "fail", "fail", "fail", "fail", "ok"],
    states: ["alive", "suspect", "suspect", "suspect", "dead", "alive"],
    tray: [],
    pidChecks: 0,
  },
  {
    name: "remote mode on the desktop skips the process check but reports the tray",
    mode: "remote",
    start: "alive",
    pidAlive: true,
    steps: ["fail", "fail", "fail", "fail", "fail"],
    states: ["alive", "suspect", "suspect", "suspect", "dead"],
    tray: ["dead"],
    pidChecks: 0,
  },
];

describe("heartbeat state machine", () => {
  for (const c of cases) {
    it(c.name, async () => {
      const counters = newCounters();
      counters.state = c.start ?? "dead";
      const tray: string[] = [];
      let pidChecks = 0;
      const ctx: TickContext = {
        isDesktop: c.isDesktop ?? true,
        mode: c.mode ?? "local",
        workspaceId: "default",
        now: 0,
        checkPidAlive: async (ws) => {
          expect(ws).toBe("default");
          pidChecks++;
          if (c.pidAlive === "throw") throw "no such workspace";
          return c.pidAlive ?? false;
        },
        reportTray: (s) => tray.push(s),
      };
      const states: HeartbeatState[] = [];
      for (const step of c.steps) {
        const h: HealthResult = step === "ok" ? { ok: true } : { ok: false };
        await applyTick(counters, h, ctx);
        states.push(counters.state);
      }
      expect(states).toEqual(c.states);
      expect(tray).toEqual(c.tray);
      expect(pidChecks).toBe(c.pidChecks);
    });
  }

  it("failures inside a grace period neither count nor reset the recovery count", async () => {
    const c = newCounters();
    c.state = "degraded";
    const tray: string[] = [];
    const ctx = (now: number): TickContext => ({
      isDesktop: true,
      mode: "local",
      workspaceId: "w",
      now,
      checkPidAlive: async () => true,
      reportTray: (s) => tray.push(s),
    });
    await applyTick(c, { ok: true }, ctx(0));
    expect(c.recoveries).toBe(1);
    c.failures = 3;
    startGrace(c, 10000, 0);
    expect(c.failures).toBe(0);
    for (let i = 0; i < 6; i++) await applyTick(c, { ok: false }, ctx(1000 * i));
    expect(c.failures).toBe(0);
    expect(c.recoveries).toBe(1);
    await applyTick(c, { ok: true }, ctx(9000));
    expect(c.state).toBe("alive");
    expect(tray).toEqual(["alive"]);
    // after the grace period failures count again
    await applyTick(c, { ok: false }, ctx(10000));
    await applyTick(c, { ok: false }, ctx(11000));
    expect(c.state).toBe("suspect");
  });

  it("the success effect carries the version, the fifth failure marks the service down", async () => {
    const c = newCounters();
    const ctx: TickContext = {
      isDesktop: true,
      mode: "local",
      workspaceId: "w",
      now: 0,
      checkPidAlive: async () => false,
      reportTray: () => {
        throw new Error("tray gone");
      },
    };
    expect(await applyTick(c, { ok: true, version: "1.2.3" }, ctx)).toEqual({ kind: "up", version: "1.2.3" });
    expect(c.state).toBe("alive");
    const effects = [];
    for (let i = 0; i < 5; i++) effects.push((await applyTick(c, { ok: false }, ctx)).kind);
    expect(effects).toEqual(["none", "none", "none", "none", "down"]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { normalizeOrg, Organization } from "./graph";
import { OrgSaver, SaveOutcome } from "./saver";

function org(name: string, extra: Record<string, unknown> = {}): Organization {
  return normalizeOrg({ id: "o1", name, nodes: [{ id: "a", position: { x: 0, y: 0 } }], ...extra });
}

describe("quiet saves", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(server: Organization) {
    const puts: Array<Record<string, unknown>> = [];
    let held = server;
    const results: SaveOutcome[] = [];
    const saver = new OrgSaver(
      {
        put: async (_id, body) => {
          puts.push(body);
          held = normalizeOrg({ ...held, ...body });
        },
        get: async () => held,
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      },
      (r) => results.push(r),
    );
    saver.loaded(server);
    return { saver, puts, results, setHeld: (o: Organization) => (held = o) };
  }

  it("sends nothing for an unchanged body, however often it is triggered", async () => {
    const { saver, puts, results } = setup(org("A"));
    for (let i = 0; i < 3; i++) {
      saver.schedule(org("A"));
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(puts).toHaveLength(0);
    expect(results.map((r) => r.kind)).toEqual(["unchanged", "unchanged", "unchanged"]);
  });

  it("waits 300 ms after the last trigger and saves the latest body once", async () => {
    const { saver, puts } = setup(org("A"));
    saver.schedule(org("B"));
    await vi.advanceTimersByTimeAsync(200);
    saver.schedule(org("C"));
    await vi.advanceTimersByTimeAsync(299);
    expect(puts).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(puts.map((b) => b.name)).toEqual(["C"]);
    saver.schedule(org("C"));
    await vi.advanceTimersByTimeAsync(300);
    expect(puts).toHaveLength(1);
  });

  it("never overwrites a design another window saved after this one loaded", async () => {
    const { saver, puts, setHeld } = setup(org("A"));
    setHeld(org("Other window"));
    const r = await saver.save(org("Mine"));
    expect(r.kind).toBe("conflict");
    expect(puts).toHaveLength(0);
    // Until the user chooses, every save meets the same conflict.
    expect((await saver.save(org("Mine"))).kind).toBe("conflict");
    expect(puts).toHaveLength(0);
    // Saving over it: the backend's copy becomes the base, and the next save goes through.
    if (r.kind === "conflict") saver.loaded(r.current);
    expect((await saver.save(org("Mine"))).kind).toBe("saved");
  });

  it("runtime changes of the backend (node status) are no conflict", async () => {
    const { saver, puts, setHeld } = setup(org("A"));
    setHeld(org("A", { nodes: [{ id: "a", position: { x: 0, y: 0 }, status: "busy", current_task: "x" }] }));
    expect((await saver.save(org("B"))).kind).toBe("saved");
    expect(puts).toHaveLength(1);
  });

  it("answers a failed save with its error and keeps the body unsaved", async () => {
    const failing = new OrgSaver({
      put: async () => {
        throw new Error("HTTP 500");
      },
      get: async () => org("A"),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    failing.loaded(org("A"));
    expect(await failing.save(org("B"))).toEqual({ kind: "failed", error: "HTTP 500" });
    expect((await failing.save(org("B"))).kind).toBe("failed");
  });
});

// @vitest-environment happy-dom
// A log-out is a connection change: what a view held before it is gone, and an action it left
// waiting in a confirmation is dropped.
import { act, useState } from "react";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { askConfirm, getConfirm } from "../platform/notify";
import { currentGeneration } from "../service/backend/connection";
import type { ServiceController } from "../service/control";
import type { EnvManager } from "../service/envManager";
import { mount } from "../ui/testMount";
import { ConnectionScope } from "./ConnectionScope";
import { useConnectionFlow } from "./useConnection";

const pageFetch = globalThis.fetch;
beforeAll(() => {
  // The server's log-out answer does not matter here.
  globalThis.fetch = (async () => Promise.reject(new Error("offline"))) as typeof fetch;
});
afterAll(() => {
  globalThis.fetch = pageFetch;
});

const controller = {
  refreshStatus: async () => {},
  probeEndpointHealth: async () => {},
  disconnect: async () => {},
} as unknown as ServiceController;
const env = { resetEnvLoaded: () => {} } as unknown as EnvManager;

describe("log-out", () => {
  it("starts the views afresh and drops a waiting confirmation", async () => {
    let flow: ReturnType<typeof useConnectionFlow> | null = null;
    let mounts = 0;
    function Held() {
      // Counts its mounts: a view started afresh mounts again.
      useState(() => ++mounts);
      return <div>held</div>;
    }
    function Probe() {
      flow = useConnectionFlow(controller, env, async () => {});
      return <ConnectionScope><Held /></ConnectionScope>;
    }
    await mount(<Probe />);
    expect(mounts).toBe(1);
    let acted = false;
    askConfirm("delete?", () => (acted = true));
    const before = currentGeneration();
    await act(async () => flow!.doLogout());
    expect(currentGeneration()).not.toBe(before);
    expect(getConfirm()).toBeNull();
    expect(acted).toBe(false);
    expect(mounts).toBe(2);
  });
});

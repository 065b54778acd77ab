// The chat core once its controller is disposed (the view unmounted): an answer that arrives late
// changes nothing and schedules nothing, so no cache write outlives the view.
import { describe, expect, it } from "vitest";
import { msgsKey } from "./cache";
import { ChatController } from "./controller";
import type { ChatCore } from "./core";
import { chatDeps, MemKV } from "./testController";

describe("chat core after dispose", () => {
  it("a late change of the shown messages arms no cache write and changes no cache", () => {
    const storage = new MemKV();
    const armed: number[] = [];
    const d = chatDeps([], {
      base: () => "http://127.0.0.1:9",
      request: () => Promise.reject(new Error("no backend here")),
      stream: () => Promise.reject(new Error("no backend here")),
      storage,
    });
    const ctl = new ChatController({ ...d, setTimeout: (fn, ms) => (armed.push(ms), d.setTimeout(fn, ms)) });
    const core = (ctl as unknown as { core: ChatCore }).core;
    core.set({ activeId: "c1" });
    ctl.dispose();
    const before = armed.length;
    const cached = storage.getItem(msgsKey("c1"));
    core.setShown([{ id: "u", role: "user", content: "a late answer", timestamp: 1 }]);
    expect(armed.length).toBe(before);
    expect(storage.getItem(msgsKey("c1"))).toBe(cached);
  });
});

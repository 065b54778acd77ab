import { describe, expect, it } from "vitest";
import type { Invoke } from "../../platform";
import { loadSkillList, skillRows } from "./ToolsStep";

describe("tools step skill list", () => {
  const cases: Array<[string, { reachable: boolean; workspaceId: string | null }, boolean, string[] | null, string[]]> = [
    ["backend answers", { reachable: true, workspaceId: "ws1" }, true, ["http"], ["GET"]],
    ["backend fails: the bridge", { reachable: true, workspaceId: "ws1" }, false, ["bridge"], ["GET", "brivok_list_skills"]],
    ["service down: the bridge at once", { reachable: false, workspaceId: "ws1" }, true, ["bridge"], ["brivok_list_skills"]],
    ["no workspace and no backend: nothing", { reachable: true, workspaceId: null }, false, null, ["GET"]],
  ];
  it.each(cases)("%s", async (_n, o, httpOk, want, seen) => {
    const log: string[] = [];
    const got = await loadSkillList({ ...o, base: "http://127.0.0.1:18901", venvDir: "/r/venv" }, {
      getJson: async (url, ms) => {
        log.push("GET");
        expect([url, ms]).toEqual(["http://127.0.0.1:18901/api/skills", 15000]);
        if (!httpOk) throw new Error("HTTP 500");
        return { skills: [{ name: "http" }] };
      },
      invoke: (async <T,>(name: string, args: Record<string, unknown>) => {
        log.push(name);
        expect(args).toEqual({ venvDir: "/r/venv", workspaceId: "ws1" });
        return JSON.stringify({ skills: [{ name: "bridge" }] }) as T;
      }) as Invoke,
    });
    expect(got?.map((s) => s.name) ?? null).toEqual(want);
    expect(log).toEqual(seen);
  });

  it("system skills start on; others follow their flag, on when absent", () => {
    expect(skillRows([{ name: "a", system: true, enabled: false }, { name: "b", enabled: false }, { name: "c" }]).map((r) => r.enabled))
      .toEqual([true, false, true]);
  });
});

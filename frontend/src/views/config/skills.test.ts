import { describe, expect, it } from "vitest";
import type { Invoke } from "../../platform";
import { loadSkillList, skillRows } from "./ToolsStep";

describe("tools step skill list", () => {
  const LOCAL = "http://127.0.0.1:18901";
  const REMOTE = "http://10.0.0.9:18901";
  type Case = [string, { mode: "local" | "remote"; base?: string; reachable: boolean; workspaceId: string | null }, boolean, string[] | null | "error", string[]];
  const cases: Case[] = [
    ["backend answers", { mode: "local", reachable: true, workspaceId: "ws1" }, true, ["http"], ["GET"]],
    ["backend fails: the bridge", { mode: "local", reachable: true, workspaceId: "ws1" }, false, ["bridge"], ["GET", "brivok_list_skills"]],
    ["service down: the bridge at once", { mode: "local", reachable: false, workspaceId: "ws1" }, true, ["bridge"], ["brivok_list_skills"]],
    ["no workspace and no backend: nothing", { mode: "local", reachable: true, workspaceId: null }, false, null, ["GET"]],
    ["the wizard's early start (remote mode, local base) fails: the bridge", { mode: "remote", base: LOCAL, reachable: true, workspaceId: "ws1" }, false, ["bridge"], ["GET", "brivok_list_skills"]],
    ["a remote server answers", { mode: "remote", base: REMOTE, reachable: true, workspaceId: "ws1" }, true, ["http"], ["GET"]],
    ["a remote server fails: an error, never the local bridge", { mode: "remote", base: REMOTE, reachable: true, workspaceId: "ws1" }, false, "error", ["GET"]],
  ];
  it.each(cases)("%s", async (_n, o, httpOk, want, seen) => {
    const log: string[] = [];
    const base = o.base ?? LOCAL;
    const run = loadSkillList(
      { isDesktop: true, dataMode: o.mode, httpApiBase: base, shouldUseHttpApi: o.reachable, workspaceId: o.workspaceId, venvDir: "/r/venv" },
      {
        getJson: async (url, ms) => {
          log.push("GET");
          expect([url, ms]).toEqual([`${base}/api/skills`, 15000]);
          if (!httpOk) throw new Error("HTTP 500");
          return { skills: [{ name: "http" }] };
        },
        invoke: (async <T,>(name: string, args: Record<string, unknown>) => {
          log.push(name);
          expect(args).toEqual({ venvDir: "/r/venv", workspaceId: "ws1" });
          return JSON.stringify({ skills: [{ name: "bridge" }] }) as T;
        }) as Invoke,
      },
    );
    if (want === "error") await expect(run).rejects.toThrow(/HTTP 500/);
    else {
      const got = await run;
      expect(got?.list.map((s) => s.name) ?? null).toEqual(want);
      if (got) expect(got.from).toBe(want?.[0] === "http" ? "service" : "bridge");
    }
    expect(log).toEqual(seen);
  });

  it("system skills start on; others follow their flag, on when absent", () => {
    expect(skillRows([{ name: "a", system: true, enabled: false }, { name: "b", enabled: false }, { name: "c" }]).map((r) => r.enabled))
      .toEqual([true, false, true]);
  });
});

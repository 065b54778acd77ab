import { describe, expect, it } from "vitest";
import type { ServiceStatus } from "../../service/store";
import { applyAndRestart, restartToApply, type OverlayPhase, type RestartContext, type RestartDeps } from "./restart";

const BASE = "http://127.0.0.1:18901";

interface Script {
  isDesktop?: boolean;
  /** Health answers in order; the last repeats. true = ok. */
  health: boolean[];
  startFails?: string;
  ctx?: Partial<RestartContext>;
}

/** A virtual clock, the program commands from a table and a scripted backend. */
function run(s: Script, save?: () => Promise<void>) {
  let now = 0;
  const log: string[] = [];
  const phases: OverlayPhase[] = [];
  const out: string[] = [];
  let hi = 0;
  let status: ServiceStatus | null = { running: false, pid: null, pidFile: "" };
  const deps: RestartDeps = {
    isDesktop: s.isDesktop ?? true,
    invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
      log.push(`${name} ${JSON.stringify(args)}`);
      if (name === "brivok_service_start") {
        if (s.startFails) throw s.startFails;
        return { running: true, pid: 42, pidFile: "p" } as T;
      }
      if (name === "brivok_ensure_channel_deps") throw "no venv";
      return null as T;
    },
    sleep: async (ms) => {
      now += ms;
    },
    now: () => now,
    setOverlay: (p) => phases.push(p),
    success: (t) => out.push(`ok:${t}@${now}`),
    error: (t) => out.push(`err:${t}@${now}`),
    controller: {
      request: async (url, _ms, init) => {
        const path = url.replace(BASE, "");
        log.push(`${init?.method ?? "GET"} ${path}`);
        if (path === "/api/health") {
          const ok = s.health[Math.min(hi++, s.health.length - 1)];
          if (!ok) throw new TypeError("Failed to fetch");
          return new Response(JSON.stringify({ status: "ok", version: "1.2.3" }));
        }
        return new Response("{}");
      },
      waitForServiceDown: async () => {
        log.push("waitForServiceDown");
        return true;
      },
      refreshStatus: async () => {
        log.push("refreshStatus");
      },
      probeEndpointHealth: async (b) => {
        log.push(`probe ${b}`);
      },
      store: {
        set: (p) => {
          const v = typeof p === "function" ? p({ serviceStatus: status }) : p;
          if (v.serviceStatus !== undefined) status = v.serviceStatus;
        },
      },
    },
  };
  const ctx: RestartContext = {
    base: BASE, apiBaseUrl: BASE, dataMode: "local", venvDir: "/r/venv", workspaceId: "ws1", firstWorkspaceId: "ws1", ...s.ctx,
  };
  const p = save ? applyAndRestart(deps, ctx, save) : restartToApply(deps, ctx);
  return p.then(() => ({ log, phases, out, status: () => status, now: () => now }));
}

describe("restart to apply the configuration", () => {
  it("service stopped: notRunning for 2 s, then the saved-for-next-start message, nothing started", async () => {
    const saved: string[] = [];
    const r = await run({ health: [false] }, async () => void saved.push("saved"));
    expect(saved).toEqual(["saved"]);
    expect(r.phases).toEqual(["saving", "restarting", "notRunning", null]);
    expect(r.out).toEqual(["ok:服务未运行，配置已保存（下次启动时生效）@2000"]);
    expect(r.log.some((l) => l.startsWith("brivok_service_start") || l.startsWith("brivok_service_stop"))).toBe(false);
  });

  it("desktop, local: shutdown, stop, wait down, start, wait for health, done", async () => {
    const r = await run({ health: [true, false, false, true] });
    expect(r.log).toEqual([
      'brivok_ensure_channel_deps {"venvDir":"/r/venv","workspaceId":"ws1"}',
      "GET /api/health",
      "POST /api/shutdown",
      'brivok_service_stop {"workspaceId":"ws1"}',
      "waitForServiceDown",
      'brivok_service_start {"venvDir":"/r/venv","workspaceId":"ws1"}',
      "GET /api/health",
      "GET /api/health",
      "GET /api/health",
      "refreshStatus",
      `probe ${BASE}`,
    ]);
    expect(r.phases).toEqual(["restarting", "restarting", "waiting", "waiting", "done", null]);
    expect(r.out).toEqual([`ok:服务已重启，配置已生效@${1000 + 3000 + 1200}`]);
    expect(r.status()?.running).toBe(true);
  });

  it("a failed start shows fail for 2.5 s and closes with the start's error", async () => {
    const r = await run({ health: [true], startFails: "port 18901 busy" });
    expect(r.phases.slice(-2)).toEqual(["fail", null]);
    expect(r.out).toEqual(["err:重启失败，请手动重启服务: port 18901 busy@3500"]);
    expect(r.log).not.toContain("refreshStatus");
  });

  const waits: Array<[string, boolean, "local" | "remote", number]> = [
    ["remote mode on the desktop waits 60 s", true, "remote", 60000],
    ["web page waits 30 s", false, "local", 30000],
  ];
  it.each(waits)("%s for health, posts /api/config/restart, then fails", async (_n, isDesktop, dataMode, limit) => {
    const r = await run({ isDesktop, health: [true, false], ctx: { dataMode } });
    expect(r.log).toContain("POST /api/config/restart");
    expect(r.log.some((l) => l.startsWith("brivok_service"))).toBe(false);
    expect(r.out).toEqual([`err:重启失败，请手动重启服务@${limit + 2500}`]);
    expect(r.phases.slice(-2)).toEqual(["fail", null]);
  });

  it("a failed save closes the overlay with its text and restarts nothing", async () => {
    const r = await run({ health: [true] }, async () => {
      throw new Error("write .env failed: disk full");
    });
    expect(r.phases).toEqual(["saving", null]);
    expect(r.out).toEqual(["err:write .env failed: disk full@0"]);
    expect(r.log).toEqual([]);
  });

  it("without the venv folder the desktop restarts through the backend's own restart", async () => {
    const r = await run({ health: [true, true], ctx: { venvDir: "" } });
    expect(r.log).not.toContain('brivok_ensure_channel_deps {"venvDir":"","workspaceId":"ws1"}');
    expect(r.log).toContain("POST /api/config/restart");
    expect(r.out[0]).toMatch(/^ok:服务已重启，配置已生效/);
  });
});

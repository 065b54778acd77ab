// @vitest-environment happy-dom
// The status panel's cards once the service is known to be down: what the running service reported
// (channel and endpoint health, its skill count) reads as unknown, and no card keeps waiting for a
// connection that is known not to come.
import { describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { harness } from "../../service/control/testHarness";
import { UpdateFlow } from "../../service/updates";
import { mount } from "../../ui/testMount";
import { StatusBody } from "./StatusBody";

setLanguage("zh");

type Answer = { status?: number; json?: unknown };

/** Backend requests answered by a table while `up()` says the service runs; nothing answers otherwise. */
function backend(up: () => boolean, routes: Record<string, Answer>) {
  return async (url: string, init: RequestInit = {}) => {
    const key = `${init.method ?? "GET"} ${new URL(url).pathname}`;
    if (!up()) throw new TypeError("Failed to fetch");
    const a = routes[key] ?? { status: 404, json: { detail: "not found" } };
    return new Response(JSON.stringify(a.json ?? {}), { status: a.status ?? 200, headers: { "Content-Type": "application/json" } });
  };
}

const RUNNING_SERVICE: Record<string, Answer> = {
  "GET /api/health": { json: { status: "ok", version: "1.2.3" } },
  "POST /api/shutdown": { json: { status: "shutting down" } },
  "GET /api/config/env": { json: { env: { FEISHU_ENABLED: "true", FEISHU_APP_ID: "a", FEISHU_APP_SECRET: "b", K: "sk" } } },
  "GET /api/config/endpoints": { json: { endpoints: [{ name: "main", model: "m", api_key_env: "K" }] } },
  "GET /api/config/endpoint-status": { json: { endpoints: [{ name: "main", key_present: true }] } },
  "GET /api/skills": { json: { skills: [{ name: "a", system: true }, { name: "b", system: true }, { name: "c" }] } },
  "GET /api/im/channels": { json: { channels: [{ channel: "feishu", status: "online" }] } },
  "POST /api/health/check": { json: { results: [{ name: "main", status: "healthy", latency_ms: 120 }] } },
};

const STOPPED = { running: false, pid: null, pidFile: "/r/run/brivok-default.pid" };

/** A page whose service ran (and reported its channels, endpoint health and skills) and went down by `end`. */
async function afterRunning(end: (h: ReturnType<typeof harness>, stop: () => void) => Promise<void>) {
  let up = true;
  const h = harness({
    base: "http://127.0.0.1:18901",
    send: backend(() => up, RUNNING_SERVICE),
    answers: {
      autostart_is_enabled: true,
      get_auto_update: true,
      brivok_service_status: (a: Record<string, unknown>) => (up ? { running: true, pid: 42, pidFile: `/r/run/brivok-${a.workspaceId}.pid` } : STOPPED),
      brivok_service_stop: () => ((up = false), STOPPED),
      brivok_check_pid_alive: () => up,
      set_tray_backend_status: null,
    },
  });
  h.ctl.store.set({ serviceStatus: { running: true, pid: 42, pidFile: "" } });
  await h.ctl.refreshStatus(undefined, undefined, true);
  await h.ctl.probeEndpointHealth(h.ctl.localBase);
  expect(h.ctl.store.get()).toMatchObject({ skillSummary: { count: 3 }, imHealth: { feishu: { status: "online" } } });
  await end(h, () => void (up = false));
  return h;
}

async function render(h: ReturnType<typeof harness>) {
  const store = h.ctl.store;
  const updates = new UpdateFlow(store, { checkForUpdate: async () => null, relaunch: async () => {}, storage: { getItem: () => null, setItem: () => {} } });
  const host = await mount(
    <StatusBody controller={h.ctl} updates={updates} state={store.get()} isDesktop active={false} workspaceId="default" workspacePath={null}
      os="linux" desktopVersion="1.2.3" notify={h.ctl.deps.notify} copy={async () => true} openPath={async () => {}} navigate={() => {}} />,
  );
  const text = (id: string) => host.querySelector(`#${id}`)?.textContent ?? "";
  return { badge: text("service-badge"), endpoints: text("endpoints-card"), im: text("im-card"), skills: text("skills-card") };
}

describe("status cards once the service is known to be down", () => {
  const cases: Array<{ name: string; down: () => Promise<ReturnType<typeof harness>> }> = [
    { name: "after 停止", down: () => afterRunning(async (h) => h.ctl.stopService()) },
    {
      name: "after a crash (five failed heartbeats, no process)",
      down: () =>
        afterRunning(async (h, crash) => {
          crash();
          for (let i = 0; i < 5; i++) await h.ctl.heartbeatTick();
          expect(h.ctl.store.get().heartbeatState).toBe("dead");
        }),
    },
  ];
  it.each(cases)("$name: the channels, the endpoint health and the skill count read as unknown", async ({ down }) => {
    const h = await down();
    const cards = await render(h);
    expect(cards.badge).toBe("已停止");
    expect(cards.im).toContain("飞书");
    expect(cards.im).not.toContain("在线");
    expect(cards.im).toContain("已配置");
    expect(cards.endpoints).toContain("main");
    expect(cards.endpoints).not.toContain("120ms");
    expect(cards.skills).not.toContain("共 3 个");
    expect(cards.skills).toContain("服务未运行；技能数量未知");
  });

  it("after an install failure (service never came up, no bridge): stopped, not connecting", async () => {
    const h = harness({
      base: "http://127.0.0.1:18901",
      send: backend(() => false, {}),
      answers: {
        autostart_is_enabled: true,
        get_auto_update: true,
        workspace_read_file: (a: Record<string, unknown>) => (a.relativePath === ".env" ? "" : '{"endpoints": []}'),
        brivok_list_skills: new Error("no venv"),
        brivok_service_status: STOPPED,
        brivok_list_processes: [],
      },
    });
    // "进入 Brivok" after the install: a forced refresh of the local service.
    await h.ctl.refreshStatus("local", h.ctl.localBase, true);
    const cards = await render(h);
    expect(cards.badge).toBe("已停止");
    expect(cards.endpoints).not.toContain("正在连接后端服务");
    expect(cards.endpoints).toContain("服务未运行；未读取到端点");
    expect(cards.skills).not.toContain("正在连接后端服务");
    expect(cards.skills).toContain("服务未运行；技能数量未知");
  });

  it("stopped, the bridge's skill list still gives the count", async () => {
    const h = await afterRunning(async (h) => h.ctl.stopService());
    h.ctl.setSkills([{ name: "a", system: true }, { name: "x" }], "bridge");
    expect((await render(h)).skills).toContain("共 2 个");
  });
});

// The desktop connected to a remote server whose configuration reads fail, on loopback servers: no
// local workspace file or bridge list is read, shown or posted to it, and service control acts on the
// remote, never on the local backend.
import { describe, expect, it } from "vitest";
import type { Invoke } from "../platform";
import { ConfigReadError } from "./configSource";
import { harness, server } from "./control/testHarness";
import { EnvManager } from "./envManager";
import { IM_KEYS } from "./envKeys";
import { deadBase, type TestServer } from "./testServer";
import { changeConnection } from "./backend/connection";
import { Store, initialServiceState, type ServiceState } from "./store";
import { ENDPOINTS_FILE, saveOrder, toggleEnabled, type FileDeps } from "../views/llm/endpoints";
import { loadSkillList } from "../views/config/ToolsStep";

const LOCAL_TOKEN = "local-telegram-token";
const LOCAL_ENDPOINTS = JSON.stringify({ endpoints: [{ name: "local-a", api_key_env: "LOCAL_KEY" }, { name: "local-b" }] });
// What a read of the local workspace would find.
const WORKSPACE: Record<string, string> = {
  ".env": `TELEGRAM_ENABLED=true\nTELEGRAM_BOT_TOKEN=${LOCAL_TOKEN}\nLOCAL_KEY=sk-local\n`,
  [ENDPOINTS_FILE]: LOCAL_ENDPOINTS,
  "data/skills.json": JSON.stringify({ external_allowlist: ["local-skill"] }),
};
// Commands that read or write the local workspace, or list its skills.
const LOCAL_COMMANDS = ["workspace_read_file", "workspace_write_file", "workspace_update_env", "brivok_list_skills"];

/** A remote server that answers its health but fails every configuration read. */
function failingRemote(): Promise<TestServer> {
  const refuse = (status: number) => () => ({ status, json: { detail: "temporarily unavailable" } });
  return server({
    "GET /api/health": () => ({ json: { status: "ok", version: "9.9.9-remote" } }),
    "GET /api/config/env": refuse(503),
    "GET /api/config/endpoints": refuse(500),
    "GET /api/config/endpoint-status": refuse(500),
    "GET /api/config/skills": refuse(500),
    "GET /api/models": refuse(500),
    "GET /api/skills": refuse(500),
    "GET /api/im/channels": () => ({ json: { channels: [] } }),
    "POST /api/config/env": () => ({ json: { status: "ok" } }),
    "POST /api/config/endpoints": () => ({ json: { status: "ok" } }),
    "POST /api/config/skills": () => ({ json: { status: "ok" } }),
  });
}

/** The program's commands, recorded; the workspace's files answer with the local contents. */
function program(log: string[]): Invoke {
  return (async <T,>(name: string, args: Record<string, unknown> = {}) => {
    log.push(name);
    if (name === "workspace_read_file") return WORKSPACE[String(args.relativePath)] as T;
    if (name === "brivok_list_skills") return JSON.stringify({ skills: [{ name: "local-skill" }] }) as T;
    return null as T;
  }) as Invoke;
}

/** The env manager of a desktop page in remote mode at `base`, current workspace "ws1". */
function remotePage(base: string) {
  const log: string[] = [];
  const store = new Store<ServiceState>(initialServiceState());
  store.set({ currentWorkspaceId: "ws1", serviceStatus: { running: true, pid: null, pidFile: "" } });
  const env = new EnvManager(
    {
      isDesktop: true,
      invoke: program(log),
      send: (url, { timeoutMs, ...init } = {}) => fetch(url, { ...init, signal: AbortSignal.timeout(timeoutMs ?? 10000) }),
      warn: () => {},
      warnToast: () => {},
    },
    store,
    () => ({ workspaceId: "ws1", shouldUseHttpApi: true, httpApiBase: base, dataMode: "remote" }),
  );
  const files: FileDeps = {
    readWorkspaceFile: (p) => env.readWorkspaceFile(p),
    writeWorkspaceFile: (p, text) => env.writeWorkspaceFile(p, text),
    setDraftKey: (k, v) => env.setKey(k, v),
  };
  return { env, files, store, log };
}

const posts = (s: TestServer) => s.hits.filter((h) => !h.startsWith("GET "));

describe("configuration reads in remote mode with a failing remote", () => {
  type Page = ReturnType<typeof remotePage>;
  const cases: Array<{ name: string; run: (p: Page, base: string) => Promise<unknown> }> = [
    {
      name: "the .env draft (IM, tools, agent and advanced steps, the endpoint editor), then 保存配置",
      run: async (p) => {
        await expect(p.env.ensureEnvLoaded("ws1")).rejects.toBeInstanceOf(ConfigReadError);
        expect(p.store.get().envReadError).toMatch(/\.env/);
        await expect(p.env.saveEnvKeys(IM_KEYS)).rejects.toThrow();
      },
    },
    {
      name: "a draft of the local workspace left from local mode is not saved to the remote",
      run: async (p) => {
        p.store.set({ envDraft: { TELEGRAM_ENABLED: "true", TELEGRAM_BOT_TOKEN: LOCAL_TOKEN }, envLoadedFor: "ws1" });
        await expect(p.env.ensureEnvLoaded("ws1")).rejects.toBeInstanceOf(ConfigReadError);
        await expect(p.env.saveEnvKeys(IM_KEYS)).rejects.toThrow();
      },
    },
    {
      name: "the endpoints file, then 停用",
      run: async (p) => {
        await expect(p.env.readWorkspaceFile(ENDPOINTS_FILE)).rejects.toBeInstanceOf(ConfigReadError);
        await expect(toggleEnabled(p.files, "local-a", "endpoints")).rejects.toBeInstanceOf(ConfigReadError);
      },
    },
    {
      name: "the endpoints file, then 设为主",
      run: (p) => expect(saveOrder(p.files, ["local-b", "local-a"])).rejects.toBeInstanceOf(ConfigReadError),
    },
    { name: "the skills file", run: (p) => expect(p.env.readWorkspaceFile("data/skills.json")).rejects.toBeInstanceOf(ConfigReadError) },
    { name: "the .env text", run: (p) => expect(p.env.readWorkspaceFile(".env")).rejects.toBeInstanceOf(ConfigReadError) },
    {
      name: "the tools step's skill list",
      run: (p, base) =>
        expect(
          loadSkillList(
            { isDesktop: true, dataMode: "remote", httpApiBase: base, shouldUseHttpApi: true, workspaceId: "ws1", venvDir: "/r/venv" },
            {
              getJson: async (url) => {
                const r = await fetch(url);
                if (!r.ok) throw new Error(`HTTP ${r.status}`);
                return (await r.json()) as Record<string, unknown>;
              },
              invoke: program(p.log),
            },
          ),
        ).rejects.toBeInstanceOf(ConfigReadError),
    },
  ];

  it.each(cases)("$name: nothing local is read or posted", async ({ run }) => {
    const remote = await failingRemote();
    const p = remotePage(remote.base);
    await run(p, remote.base);
    expect(p.log.filter((c) => LOCAL_COMMANDS.includes(c))).toEqual([]);
    expect(posts(remote)).toEqual([]);
    expect(JSON.stringify(p.store.get().envDraft)).not.toContain(LOCAL_TOKEN);
  });
});

describe("the status refresh in remote mode", () => {
  const cases = [
    { name: "the remote answers its health, its configuration reads fail", down: false },
    { name: "the remote does not answer at all", down: true },
  ];
  it.each(cases)("$name: no local file, bridge list or process command", async ({ down }) => {
    const remote = down ? null : await failingRemote();
    const base = remote?.base ?? (await deadBase());
    const local = await server({ "GET /api/health": () => ({ json: { status: "ok" } }) });
    const { ctl, log } = harness({ base: local.base, answers: { autostart_is_enabled: true, get_auto_update: true } });
    ctl.deps.invoke = program(log);
    changeConnection({ kind: "remote", address: base });
    ctl.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });

    await ctl.refreshStatus(undefined, undefined, true);

    expect(log.filter((c) => LOCAL_COMMANDS.includes(c) || c.startsWith("brivok_"))).toEqual([]);
    expect(local.hits).toEqual([]);
    expect(ctl.store.get().endpointSummary.map((r) => r.name)).toEqual([]);
    expect(ctl.store.get().skillSummary).toBeNull();
    expect(JSON.stringify(ctl.store.get().envDraft)).not.toContain(LOCAL_TOKEN);
    if (remote) expect(posts(remote)).toEqual([]);
  });
});

describe("service control in remote mode", () => {
  /** A remote that stops on its shutdown request and restarts itself on its restart request. */
  async function remoteService() {
    const s = await server({
      "GET /api/health": () => ({ json: { status: "ok" } }),
      "POST /api/shutdown": () => "close",
      "POST /api/config/restart": () => ({ json: { status: "restarting" } }),
    });
    return s;
  }
  const localRoutes = { "GET /api/health": () => ({ json: { status: "ok" } }), "POST /api/shutdown": () => ({ json: {} }) };
  const answers = {
    brivok_service_stop: { running: false, pid: null, pidFile: "" },
    brivok_service_status: { running: true, pid: 42, pidFile: "/r/run/p" },
    set_tray_backend_status: null,
    autostart_is_enabled: true,
    get_auto_update: true,
  };

  const cases: Array<{ name: string; run: (ctl: ReturnType<typeof harness>["ctl"]) => Promise<unknown>; remoteHit: string }> = [
    { name: "停止服务 shuts the remote down", run: (ctl) => ctl.stopService(), remoteHit: "POST /api/shutdown" },
    { name: "重启 restarts the remote", run: (ctl) => ctl.restartService(), remoteHit: "POST /api/config/restart" },
  ];
  it.each(cases)("$name, never the local backend or the program", async ({ run, remoteHit }) => {
    const remote = await remoteService();
    const local = await server(localRoutes);
    const { ctl, log, toasts } = harness({ base: local.base, answers });
    changeConnection({ kind: "remote", address: remote.base });
    ctl.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" } });

    await run(ctl);

    expect(remote.hits).toContain(remoteHit);
    expect(local.hits).toEqual([]);
    expect(log.filter((c) => /brivok_service_(stop|start|status)|relaunch/.test(c))).toEqual([]);
    expect(toasts.filter((x) => x.startsWith("error:"))).toEqual([]);
    if (remoteHit === "POST /api/shutdown") expect(ctl.store.get().serviceStatus?.running).toBe(false);
  });

  it("the conflict dialog's stop still stops the local backend it found", async () => {
    const remote = await remoteService();
    const local = await server({ "POST /api/shutdown": () => "close" });
    const { ctl, log } = harness({ base: local.base, answers: { ...answers, brivok_service_start: { running: false, pid: null, pidFile: "" } } });
    changeConnection({ kind: "remote", address: remote.base });
    ctl.store.set({ conflict: { pid: 7, version: "1.0.0", workspaceId: "default" } });

    await ctl.conflictStopAndRestart();

    expect(local.hits).toContain("POST /api/shutdown");
    expect(log).toContain('brivok_service_stop {"workspaceId":"default"}');
    expect(remote.hits).toEqual([]);
  });
});

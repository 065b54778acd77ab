// The `.env` draft rules across status refreshes, workspace changes and saves, with the real
// env manager and service control against a loopback backend and a table of program commands.
import { afterEach, describe, expect, it } from "vitest";
import type { Invoke } from "../platform";
import { ServiceController } from "./control";
import { EnvManager } from "./envManager";
import { changeConnection } from "./backend/connection";
import { Store, initialServiceState, type ServiceState } from "./store";
import { startServer, type TestServer } from "./testServer";

type Step =
  | ["load"]
  | ["edit", string, string]
  | ["refresh"]
  | ["switch", string]
  | ["create", string]
  | ["save", string[]]
  | ["backendDown"];

interface Case {
  name: string;
  /** The service answers at the start (local mode). */
  running: boolean;
  steps: Step[];
  draft: Record<string, string>;
  /** Program commands seen that write the `.env`. */
  writes?: unknown[];
  /** HTTP saves seen. */
  posts?: unknown[];
  /** The save step rejects with this text. */
  saveError?: string;
  remote?: boolean;
}

const FILES: Record<string, string> = {
  "ws1/.env": "A=file1\nB=file1\n",
  "ws2/.env": "C=file2\n",
  "ws3/.env": "",
  "ws1/data/llm_endpoints.json": '{"endpoints":[]}',
  "ws2/data/llm_endpoints.json": '{"endpoints":[]}',
  "ws3/data/llm_endpoints.json": '{"endpoints":[]}',
};
const DEFAULTS = { DESKTOP_ENABLED: "true", MCP_ENABLED: "true" };

const cases: Case[] = [
  {
    name: "a refresh with the service stopped keeps an edited key and takes the file's other keys",
    running: false,
    steps: [["load"], ["edit", "A", "mine"], ["refresh"]],
    draft: { ...DEFAULTS, A: "mine", B: "file1" },
  },
  {
    name: "a refresh with the service running merges the backend's values under the edited key",
    running: true,
    steps: [["load"], ["edit", "A", "mine"], ["refresh"]],
    draft: { ...DEFAULTS, A: "mine", B: "http", H: "http" },
  },
  {
    name: "a saved key follows later refreshes again",
    running: false,
    steps: [["load"], ["edit", "A", "mine"], ["save", ["A"]], ["refresh"]],
    draft: { ...DEFAULTS, A: "file1", B: "file1" },
    writes: [{ workspaceId: "ws1", entries: [{ key: "A", value: "mine" }] }],
  },
  {
    name: "a workspace switch drops the old draft and loads the new workspace's values",
    running: false,
    steps: [["load"], ["edit", "A", "mine"], ["switch", "ws2"]],
    draft: { ...DEFAULTS, C: "file2" },
  },
  {
    name: "creating a workspace drops the old draft and loads the new one",
    running: false,
    steps: [["load"], ["edit", "A", "mine"], ["create", "ws3"]],
    draft: { ...DEFAULTS },
  },
  {
    name: "a failed save over HTTP in local mode writes the workspace file and reports success",
    running: true,
    steps: [["load"], ["edit", "A", "mine"], ["backendDown"], ["save", ["A"]]],
    draft: { ...DEFAULTS, A: "mine", B: "http", H: "http" },
    writes: [{ workspaceId: "ws1", entries: [{ key: "A", value: "mine" }] }],
  },
  {
    name: "a failed remote save never writes the local workspace and fails",
    running: true,
    remote: true,
    steps: [["load"], ["edit", "A", "mine"], ["backendDown"], ["save", ["A"]]],
    draft: { ...DEFAULTS, A: "mine", B: "http", H: "http" },
    writes: [],
    saveError: "HTTP",
  },
];

let servers: TestServer[] = [];
afterEach(async () => {
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
});

async function rig(c: Case) {
  let backendUp = c.running;
  const posts: unknown[] = [];
  const srv = await startServer({
    "GET /api/health": () => (backendUp ? { json: { status: "ok" } } : { status: 503 }),
    "GET /api/config/env": () => (backendUp ? { json: { env: { B: "http", H: "http" } } } : { status: 503 }),
    "POST /api/config/env": (_r, body) => (backendUp ? (posts.push(JSON.parse(body)), { json: {} }) : { status: 503 }),
  });
  servers.push(srv);
  const store = new Store<ServiceState>({
    ...initialServiceState(),
    currentWorkspaceId: "ws1",
    workspaces: [{ id: "ws1", name: "1" }, { id: "ws2", name: "2" }],
    platformInfo: { os: "linux", arch: "x", homeDir: "/h", brivokRootDir: "/h/.brivok" },
    serviceStatus: { running: c.running, pid: null, pidFile: "" },
  });
  const writes: unknown[] = [];
  const invoke = (async (name: string, args: Record<string, unknown> = {}) => {
    switch (name) {
      case "workspace_read_file": {
        const key = `${args.workspaceId}/${args.relativePath}`;
        if (!(key in FILES)) throw "read failed";
        return FILES[key];
      }
      case "workspace_update_env":
        writes.push(args);
        return null;
      case "set_current_workspace":
      case "create_workspace":
        store.set({ currentWorkspaceId: String(args.id) });
        return null;
      case "brivok_service_status":
        return { running: backendUp, pid: null, pidFile: "" };
      case "brivok_list_processes":
        return [];
      default:
        throw `command ${name} is not available in this build`;
    }
  }) as Invoke;
  const send = (url: string, { timeoutMs, ...init }: RequestInit & { timeoutMs?: number } = {}) =>
    fetch(url, { ...init, signal: init.signal ?? AbortSignal.timeout(timeoutMs ?? 5000) });
  const notify = { loading: () => "1", success: () => {}, error: () => {}, dismiss: () => {} };
  const ctl = new ServiceController(
    { isDesktop: true, invoke, send, sleep: async () => {}, now: () => 0, notify, relaunch: async () => {}, origin: "" },
    store,
  );
  ctl.localBase = srv.base;
  if (c.remote) changeConnection({ kind: "remote", address: srv.base });
  else ctl.joinLocal();
  const env = new EnvManager({ isDesktop: true, invoke, send, warn: () => {}, warnToast: () => {} }, store, () => ({
    workspaceId: store.get().currentWorkspaceId,
    shouldUseHttpApi: ctl.shouldUseHttpApi(),
    httpApiBase: ctl.httpApiBase(),
    dataMode: ctl.dataMode(),
  }));
  // What the page does after a workspace change: reload, refresh, then load the draft of the new workspace.
  const reload = async () => {
    await ctl.refreshStatus(undefined, undefined, true);
    await env.ensureEnvLoaded(store.get().currentWorkspaceId);
  };
  return { store, ctl, env, writes, posts, down: () => (backendUp = false), reload };
}

describe(".env draft across refresh, switch and save", () => {
  it.each(cases)("$name", async (c) => {
    const r = await rig(c);
    let saveError: string | undefined;
    for (const step of c.steps) {
      switch (step[0]) {
        case "load":
          await r.env.ensureEnvLoaded(c.remote ? null : "ws1");
          break;
        case "edit":
          r.env.setKey(step[1], step[2]);
          break;
        case "refresh":
          await r.ctl.refreshStatus(undefined, undefined, true);
          break;
        case "switch":
          await r.ctl.onSwitchWorkspace(step[1], r.reload);
          break;
        case "create":
          await r.ctl.onCreateWorkspace(step[1], step[1], r.reload);
          break;
        case "backendDown":
          r.down();
          break;
        case "save":
          await r.env.saveEnvKeys(step[1]).catch((e: Error) => (saveError = e.message));
          break;
      }
    }
    expect(r.store.get().envDraft).toEqual(c.draft);
    if (c.writes) expect(r.writes).toEqual(c.writes);
    if (c.saveError) expect(saveError).toContain(c.saveError);
    else expect(saveError).toBeUndefined();
  });
});

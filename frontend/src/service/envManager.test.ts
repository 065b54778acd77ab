import { describe, expect, it } from "vitest";
import type { Invoke } from "../platform";
import { Store, initialServiceState } from "./store";
import { parseEnv as parseEnvText } from "./backend/env";
import { EnvManager, type EnvContext } from "./envManager";
import { ADVANCED_KEYS, AGENT_KEYS, IM_KEYS, STEP_SAVE, TOOLS_KEYS } from "./envKeys";

type Call = { name: string; args: Record<string, unknown> };
type Req = { method: string; url: string; body: unknown };

/** Program commands answered by a small table; the real program cannot run inside Vitest. */
function rig(o: {
  files?: Record<string, string>;
  http?: Record<string, unknown | Error>;
  ctx?: Partial<EnvContext>;
  isDesktop?: boolean;
}) {
  const calls: Call[] = [];
  const reqs: Req[] = [];
  const warns: string[] = [];
  const toasts: string[] = [];
  const files = { ...(o.files ?? {}) };
  const ctx: EnvContext = { workspaceId: "ws1", shouldUseHttpApi: false, httpApiBase: "http://127.0.0.1:18901", ...o.ctx };
  const store = new Store(initialServiceState());
  const env = new EnvManager(
    {
      isDesktop: o.isDesktop ?? true,
      invoke: (async <T,>(name: string, args: Record<string, unknown> = {}) => {
        calls.push({ name, args });
        const path = `${args.workspaceId}/${args.relativePath}`;
        if (name === "workspace_read_file") {
          if (!(path in files)) throw "read failed: no such file";
          return files[path] as T;
        }
        if (name === "workspace_write_file") {
          files[path] = String(args.content);
          return null as T;
        }
        if (name === "workspace_update_env") return null as T;
        throw `command ${name} is not available in this build`;
      }) as Invoke,
      send: async (url, init) => {
        const method = init?.method ?? "GET";
        reqs.push({ method, url, body: init?.body ? JSON.parse(String(init.body)) : undefined });
        const key = `${method} ${url.replace(ctx.httpApiBase, "")}`;
        const a = o.http?.[key];
        if (a === undefined || a instanceof Error) throw a ?? new TypeError("Failed to fetch");
        return new Response(JSON.stringify(a), { status: 200 });
      },
      warn: (m) => warns.push(m),
      warnToast: (t) => toasts.push(t),
    },
    store,
    () => ctx,
  );
  return { env, calls, reqs, warns, toasts, files, ctx, store };
}

describe("parseEnvText", () => {
  const cases: Array<[string, string, Record<string, string>]> = [
    ["plain pairs, CRLF", "A=1\r\nB=two\r\n", { A: "1", B: "two" }],
    ["comments, blanks and a leading '=' are skipped", "# c\n\n=x\n  #A=1\nB=2", { B: "2" }],
    ["line without '=' is skipped", "JUSTTEXT\nC=3", { C: "3" }],
    ["value after the first '=' kept as is, inner blanks kept", "K= a b =c\nQ=\"q\"", { K: " a b =c", Q: "\"q\"" }],
    ["key trimmed, empty value kept", " K2 =\n", { K2: "" }],
  ];
  it.each(cases)("%s", (_n, text, want) => expect(parseEnvText(text)).toEqual(want));
});

describe("step key lists", () => {
  it("have the listed sizes and the footer saves them per step", () => {
    expect([IM_KEYS.length, TOOLS_KEYS.length, AGENT_KEYS.length, ADVANCED_KEYS.length]).toEqual([38, 31, 23, 34]);
    expect(STEP_SAVE.im.keys).toBe(IM_KEYS);
    expect(STEP_SAVE.tools.keys).toBe(TOOLS_KEYS);
    expect(STEP_SAVE.agent.keys).toBe(AGENT_KEYS);
    expect(STEP_SAVE.advanced.keys).toEqual([...ADVANCED_KEYS, "HUB_ENABLED", "HUB_API_URL"]);
    for (const l of [IM_KEYS, TOOLS_KEYS, AGENT_KEYS, ADVANCED_KEYS]) expect(new Set(l).size).toBe(l.length);
  });
});

describe("ensureEnvLoaded", () => {
  it("reads .env through the command while the service is down and adds the defaults", async () => {
    const r = rig({ files: { "ws1/.env": "MCP_ENABLED=false\nTELEGRAM_BOT_TOKEN= tok \n=bad\n" } });
    const d = await r.env.ensureEnvLoaded("ws1");
    expect(d).toEqual({ DESKTOP_ENABLED: "true", MCP_ENABLED: "false", TELEGRAM_BOT_TOKEN: " tok" });
    expect(r.store.get().envDraft).toBe(d);
    // Loaded for ws1: a second call reads nothing and keeps edits.
    r.env.setKey("X", "1");
    await r.env.ensureEnvLoaded("ws1");
    expect(r.calls.filter((c) => c.name === "workspace_read_file")).toHaveLength(1);
    expect(r.store.get().envDraft.X).toBe("1");
  });

  it("a different workspace replaces the draft, dropping unsaved edits; an emptied draft loads again", async () => {
    const r = rig({ files: { "ws1/.env": "A=1", "ws2/.env": "B=2" } });
    await r.env.ensureEnvLoaded("ws1");
    r.env.setKey("A", "edited");
    expect(await r.env.ensureEnvLoaded("ws2")).toEqual({ DESKTOP_ENABLED: "true", MCP_ENABLED: "true", B: "2" });
    r.store.set({ envDraft: {} }); // a workspace switch or disconnect empties it
    await r.env.ensureEnvLoaded("ws2");
    expect(r.calls.filter((c) => c.name === "workspace_read_file")).toHaveLength(3);
  });

  const loads: Array<[string, Parameters<typeof rig>[0], Record<string, string>, number]> = [
    ["HTTP env map while the service answers", { ctx: { shouldUseHttpApi: true }, http: { "GET /api/config/env": { env: { A: "h" }, raw: "A=h" } }, files: { "ws1/.env": "A=f" } }, { A: "h" }, 0],
    ["HTTP failure falls back to the file", { ctx: { shouldUseHttpApi: true }, http: { "GET /api/config/env": new Error("down") }, files: { "ws1/.env": "A=f" } }, { A: "f" }, 1],
    ["both failing gives only the defaults", { ctx: { shouldUseHttpApi: true }, files: {} }, {}, 1],
    ["web page without HTTP reads nothing", { isDesktop: false, files: { "ws1/.env": "A=f" } }, {}, 0],
  ];
  it.each(loads)("%s", async (_n, o, want, reads) => {
    const r = rig(o);
    expect(await r.env.ensureEnvLoaded("ws1")).toEqual({ DESKTOP_ENABLED: "true", MCP_ENABLED: "true", ...want });
    expect(r.calls.filter((c) => c.name === "workspace_read_file")).toHaveLength(reads);
  });
});

describe("saveEnvKeys", () => {
  const draft = {
    IM_CHAIN_PUSH: "true",
    TELEGRAM_BOT_TOKEN: "  secret-token  ",
    FEISHU_APP_ID: "   ",
    AGENT_NAME: "Ann",
    MCP_TIMEOUT: "30",
    LOG_LEVEL: "",
  };

  it("service stopped: writes exactly the step's keys present in the draft; a blank value removes the key", async () => {
    const r = rig({ files: { "ws1/.env": "" } });
    await r.env.ensureEnvLoaded("ws1");
    r.store.set({ envDraft: { ...r.store.get().envDraft, ...draft } });
    await r.env.saveEnvKeys(IM_KEYS);
    const upd = r.calls.filter((c) => c.name === "workspace_update_env");
    expect(upd).toEqual([
      {
        name: "workspace_update_env",
        args: {
          workspaceId: "ws1",
          entries: [
            { key: "IM_CHAIN_PUSH", value: "true" },
            { key: "TELEGRAM_BOT_TOKEN", value: "secret-token" },
            { key: "FEISHU_APP_ID", value: "" },
          ],
        },
      },
    ]);
    expect(r.reqs).toHaveLength(0);
  });

  const perStep: Array<[string, string[], Record<string, string>, string[]]> = [
    ["tools", TOOLS_KEYS, { MCP_TIMEOUT: "30", MCP_ENABLED: "true", DESKTOP_ENABLED: "true" }, []],
    ["agent", AGENT_KEYS, { AGENT_NAME: "Ann" }, []],
    ["advanced", ADVANCED_KEYS, {}, ["LOG_LEVEL"]],
  ];
  it.each(perStep)("service running, %s step: one request with entries and delete_keys", async (_n, keys, entries, del) => {
    const r = rig({ ctx: { shouldUseHttpApi: true }, http: { "POST /api/config/env": { status: "ok" } } });
    r.store.set({ envDraft: { DESKTOP_ENABLED: "true", MCP_ENABLED: "true", ...draft } });
    await r.env.saveEnvKeys(keys);
    expect(r.reqs).toEqual([{ method: "POST", url: "http://127.0.0.1:18901/api/config/env", body: { entries, delete_keys: del } }]);
    expect(r.calls).toHaveLength(0);
  });

  it("a failed request falls back to the command path with the same keys", async () => {
    const r = rig({ ctx: { shouldUseHttpApi: true }, files: { "ws1/.env": "" } });
    r.store.set({ envDraft: { ...draft } });
    r.env.markEnvLoaded("ws1");
    await r.env.saveEnvKeys(AGENT_KEYS);
    expect(r.reqs.map((q) => q.url)).toEqual(["http://127.0.0.1:18901/api/config/env"]);
    expect(r.warns.length).toBe(1);
    expect(r.calls).toEqual([{ name: "workspace_update_env", args: { workspaceId: "ws1", entries: [{ key: "AGENT_NAME", value: "Ann" }] } }]);
  });

  it("sends nothing when no listed key is in the draft; without a workspace the save fails instead of reporting success", async () => {
    const r = rig({ ctx: { workspaceId: null } });
    r.store.set({ envDraft: { OTHER: "1" } });
    await r.env.saveEnvKeys(IM_KEYS);
    r.store.set({ envDraft: { IM_CHAIN_PUSH: "true" } });
    await expect(r.env.saveEnvKeys(IM_KEYS)).rejects.toThrow("保存失败");
    expect(r.calls).toHaveLength(0);
    expect(r.reqs).toHaveLength(0);
  });
});

describe("workspace files", () => {
  const reads: Array<[string, string, Record<string, unknown>, string]> = [
    ["endpoints from raw", "data/llm_endpoints.json", { "GET /api/config/endpoints": { raw: { endpoints: [{ name: "a" }], settings: {} } } }, '{"endpoints":[{"name":"a"}],"settings":{}}'],
    ["endpoints without raw", "data/llm_endpoints.json", { "GET /api/config/endpoints": { endpoints: [{ name: "b" }] } }, '{"endpoints":[{"name":"b"}]}'],
    ["endpoints missing entirely", "data/llm_endpoints.json", { "GET /api/config/endpoints": {} }, '{"endpoints":[]}'],
    ["skills", "data/skills.json", { "GET /api/config/skills": { skills: { x: 1 } } }, '{"x":1}'],
    [".env raw text", ".env", { "GET /api/config/env": { env: {}, raw: "A=1\n" } }, "A=1\n"],
    ["HTTP failure falls to the command", "data/skills.json", {}, "from-file"],
    ["other paths go to the command at once", "identity/SOUL.md", {}, "from-file"],
  ];
  it.each(reads)("read over HTTP: %s", async (_n, path, http, want) => {
    const r = rig({ ctx: { shouldUseHttpApi: true }, http, files: { [`ws1/${path}`]: "from-file" } });
    expect(await r.env.readWorkspaceFile(path)).toBe(want);
  });

  it("without service and workspace the read and write fail with the user texts", async () => {
    const r = rig({ ctx: { workspaceId: null } });
    await expect(r.env.readWorkspaceFile(".env")).rejects.toThrow("读取配置失败：服务未运行且无本地工作区 (.env)");
    await expect(r.env.writeWorkspaceFile("data/x.json", "{}")).rejects.toThrow("写入配置失败：服务未运行且无本地工作区 (data/x.json)");
  });

  it("endpoints saved over HTTP are reloaded; a refused reload warns for 6 s but still counts as saved", async () => {
    const http = { "POST /api/config/endpoints": { status: "ok" }, "POST /api/config/reload": { reloaded: false, reason: "busy" } };
    const r = rig({ ctx: { shouldUseHttpApi: true }, http });
    await r.env.writeWorkspaceFile("data/llm_endpoints.json", '{"endpoints":[]}');
    expect(r.reqs.map((q) => [q.url.replace(r.ctx.httpApiBase, ""), q.body])).toEqual([
      ["/api/config/endpoints", { content: { endpoints: [] } }],
      ["/api/config/reload", undefined],
    ]);
    expect(r.toasts).toEqual(["配置已保存，但热重载未生效。建议重启后端服务以应用更改。"]);
    expect(r.calls).toHaveLength(0);
  });

  it("skills saved over HTTP then reloaded (failure ignored); stopped service writes the text unchanged", async () => {
    const r = rig({ ctx: { shouldUseHttpApi: true }, http: { "POST /api/config/skills": {} } });
    await r.env.writeWorkspaceFile("data/skills.json", '{"a":true}');
    expect(r.reqs.map((q) => q.url.replace(r.ctx.httpApiBase, ""))).toEqual(["/api/config/skills", "/api/skills/reload"]);
    const s = rig({});
    await s.env.writeWorkspaceFile("data/llm_endpoints.json", " {\"endpoints\": []}\n");
    expect(s.files["ws1/data/llm_endpoints.json"]).toBe(" {\"endpoints\": []}\n");
  });
});

describe("saves while the wizard's early-started backend has gone", () => {
  // After the wizard's early start the page is in remote mode at the local base; when that backend
  // dies the saves fall back to the workspace, as in local mode. A real remote server's do not.
  const cases: Array<[string, string, boolean, boolean]> = [
    ["the program's own local backend", "http://127.0.0.1:18901", true, true],
    ["the local base with a trailing slash", "http://127.0.0.1:18901/", true, true],
    ["a remote server", "http://192.0.2.7:18901", true, false],
    ["the local base outside the desktop", "http://127.0.0.1:18901", false, false],
  ];
  it.each(cases)("%s: falls back = %s", async (_n, base, isDesktop, falls) => {
    const r = rig({ isDesktop, ctx: { shouldUseHttpApi: true, dataMode: "remote", httpApiBase: base } });
    r.env.setKey("TELEGRAM_BOT_TOKEN", "t0k");
    const save = r.env.saveEnvKeys(["TELEGRAM_BOT_TOKEN"]);
    const write = r.env.writeWorkspaceFile("data/llm_endpoints.json", '{"endpoints":[],"settings":{"a":1}}');
    if (falls) {
      await save;
      await write;
      expect(r.calls.map((c) => c.name)).toEqual(["workspace_update_env", "workspace_write_file"]);
      expect(r.calls[0].args).toEqual({ workspaceId: "ws1", entries: [{ key: "TELEGRAM_BOT_TOKEN", value: "t0k" }] });
      expect(r.files["ws1/data/llm_endpoints.json"]).toBe('{"endpoints":[],"settings":{"a":1}}');
    } else {
      await expect(save).rejects.toBeTruthy();
      await expect(write).rejects.toBeTruthy();
      expect(r.calls).toEqual([]);
    }
  });
});

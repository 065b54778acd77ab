import { describe, expect, it } from "vitest";
import {
  backendSave,
  buildMainRecord,
  contextWindowTokens,
  defaultEndpointName,
  keptPricingTiers,
  localRemove,
  localSave,
  missingFields,
  nextPriority,
  newKeyVarName,
  parseEndpointsFile,
  parseTimeout,
  primaryOrder,
  reachingFetch,
  reorderFile,
  saveOrder,
  shortContextWarning,
  toggleEnabled,
  validateAux,
  validateEditMain,
  validateNewMain,
  viaBackendOrFile,
  type FileDeps,
} from "./endpoints";

/** The workspace's endpoint file and .env kept in memory, as the program's file commands would keep them. */
function workspace(content: string) {
  const state = { file: content, env: {} as Record<string, string>, draft: {} as Record<string, string>, writes: [] as string[] };
  const deps: FileDeps = {
    readWorkspaceFile: async () => state.file,
    writeWorkspaceFile: async (_p, text) => {
      state.file = text;
      state.writes.push(text);
    },
    updateEnv: async (k, v) => {
      state.env[k] = v;
    },
    setDraftKey: (k, v) => {
      state.draft[k] = v;
    },
  };
  return { state, deps };
}

describe("reading the endpoint file", () => {
  it("applies each list's defaults, drops nameless entries and sorts by priority", () => {
    const l = parseEndpointsFile(
      JSON.stringify({
        endpoints: [{ name: "b", priority: 2 }, { model: "x" }, { name: "a", priority: 1, enabled: false, capabilities: ["text", 3] }, { name: "c" }],
        compiler_endpoints: [{ name: "k" }],
        stt_endpoints: [{ name: "s" }],
      }),
    );
    expect(l.endpoints.map((e) => e.name)).toEqual(["a", "b", "c"]);
    expect(l.endpoints[2]).toMatchObject({ provider: "custom", api_type: "", priority: 999, max_tokens: 0, context_window: 200000, timeout: 180, capabilities: [], enabled: true });
    expect(l.endpoints[0]).toMatchObject({ enabled: false, capabilities: ["text"] });
    expect(l.compiler_endpoints[0]).toMatchObject({ api_type: "openai", priority: 1, max_tokens: 2048, context_window: 200000, timeout: 30, capabilities: ["text"] });
    expect(l.stt_endpoints[0]).toMatchObject({ api_type: "openai", max_tokens: 0, context_window: 0, timeout: 60, capabilities: ["text"] });
  });
  it("empty text is no endpoints; broken text throws", () => {
    expect(parseEndpointsFile("").endpoints).toEqual([]);
    expect(() => parseEndpointsFile("{broken")).toThrow();
  });
});

describe("form rules", () => {
  const ok = { workspaceOk: true, model: "m", baseUrl: "https://x.test", key: "k", local: false };
  it.each([
    [{ ...ok, workspaceOk: false }, "请先创建/选择一个当前工作区"],
    [{ ...ok, model: " " }, "请先选择模型"],
    [{ ...ok, baseUrl: "" }, "请填写 Base URL"],
    [{ ...ok, baseUrl: "ftp://x" }, "Base URL 必须以 http:// 或 https:// 开头"],
    [{ ...ok, baseUrl: "HTTPS://X.test" }, null],
    [{ ...ok, key: "" }, "请填写 API Key 值（会写入工作区 .env）"],
    [{ ...ok, key: "", local: true }, null],
  ])("add %#", (f, msg) => expect(validateNewMain(f)).toBe(msg));
  it.each([
    [{ workspaceOk: true, name: " ", model: "m", baseUrl: "http://x" }, "端点名称不能为空"],
    [{ workspaceOk: true, name: "n", model: "", baseUrl: "http://x" }, "模型不能为空"],
    [{ workspaceOk: true, name: "n", model: "m", baseUrl: "x" }, "Base URL 必须以 http:// 或 https:// 开头"],
  ])("edit %#", (f, msg) => expect(validateEditMain(f)).toBe(msg));
  it.each([
    ["compiler", { ...ok, model: "" }, "请填写编译模型名称"],
    ["compiler", { ...ok, baseUrl: "" }, "请填写编译端点的 Base URL"],
    ["compiler", { ...ok, baseUrl: "x" }, "编译端点 Base URL 必须以 http:// 或 https:// 开头"],
    ["compiler", { ...ok, key: "" }, "请填写编译端点的 API Key 值"],
    ["stt", { ...ok, model: "" }, "请填写 STT 模型名称"],
    ["stt", { ...ok, baseUrl: "x" }, "STT 端点 Base URL 必须以 http:// 或 https:// 开头"],
    ["stt", { ...ok, key: "" }, "请填写 STT 端点的 API Key 值"],
  ] as const)("%s %#", (kind, f, msg) => expect(validateAux(kind, f)).toBe(msg));
  it("missing list, names, priorities and advanced fields", () => {
    expect(missingFields({ workspaceOk: false, model: "", baseUrl: "", key: "", local: false })).toEqual(["Base URL", "API Key", "模型", "工作区"]);
    expect(missingFields({ workspaceOk: true, model: "m", baseUrl: "http://x", key: "", local: true })).toEqual([]);
    expect(defaultEndpointName("openrouter", "meta/llama\\\\3")).toBe("openrouter-meta-llama-3");
    expect(defaultEndpointName("openai", "")).toBe("openai-primary");
    expect(defaultEndpointName("x", "m".repeat(80))).toHaveLength(64);
    expect(nextPriority([])).toBe(1);
    expect(nextPriority(parseEndpointsFile('{"endpoints":[{"name":"a","priority":3},{"name":"b","priority":7}]}').endpoints)).toBe(8);
    expect([40, 60].map((k) => shortContextWarning(contextWindowTokens(k)))).toEqual([true, false]);
    expect(shortContextWarning(0)).toBe(false);
    expect([parseTimeout("5"), parseTimeout("abc"), parseTimeout("30")]).toEqual([180, 180, 30]);
    expect(keptPricingTiers([{ max_input: 1, input_price: 0, output_price: 0 }])).toBeUndefined();
    expect(keptPricingTiers([{ max_input: 0, input_price: 0, output_price: 0.5 }])).toHaveLength(1);
  });
  it.each([
    ["dashscope", ["text", "thinking"], { enable_thinking: true }],
    ["dashscope", ["text"], undefined],
    ["openai", ["text", "thinking"], undefined],
  ])("extra params for %s %j", (slug, caps, extra) => {
    const r = buildMainRecord({ name: "", slug, apiType: "openai", baseUrl: " https://x ", model: "m", priority: 0, maxTokens: -1, contextWindow: 1, timeout: 180, rpmLimit: -2, capabilities: caps });
    expect(r.extra_params).toEqual(extra);
    expect(r).toMatchObject({ name: `${slug}-m`, base_url: "https://x", priority: 1, max_tokens: 0, rpm_limit: 0 });
  });
});

describe("key variables and saving", () => {
  it.each([
    [{}, "openai", "OPENAI_API_KEY"],
    [{ endpoints: [{ api_key_env: "OPENAI_API_KEY" }] }, "openai", "OPENAI_API_KEY_2"],
    [{ stt_endpoints: [{ api_key_env: "OPENAI_API_KEY" }], compiler_endpoints: [{ api_key_env: "OPENAI_API_KEY_2" }] }, "openai", "OPENAI_API_KEY_3"],
    [{}, "dashscope-intl", "DASHSCOPE_INTL_API_KEY"],
    [{}, "", "CUSTOM_API_KEY"],
    [{ endpoints: Array.from({ length: 99 }, (_, i) => ({ api_key_env: i ? `X_API_KEY_${i + 1}` : "X_API_KEY" })) }, "x", "X_API_KEY_R4ND0M"],
  ])("%# -> %s", (file, slug, name) => expect(newKeyVarName(file, slug, () => "R4ND0M")).toBe(name));

  it("a second endpoint of a provider gets _2; the key reaches only .env and the draft; other keys survive", async () => {
    const w = workspace(JSON.stringify({ endpoints: [], settings: { a: 1 }, extra: true }));
    const rec = buildMainRecord({ name: "", slug: "openai", apiType: "openai", baseUrl: "https://x", model: "m1", priority: 1, maxTokens: 0, contextWindow: 200000, timeout: 180, rpmLimit: 0, capabilities: ["text"] });
    expect(await localSave(w.deps, rec, "sk-one", "endpoints")).toBe("OPENAI_API_KEY");
    expect(await localSave(w.deps, { ...rec, name: "openai-m2" }, "sk-two", "endpoints")).toBe("OPENAI_API_KEY_2");
    const file = JSON.parse(w.state.file);
    expect(file.endpoints.map((e: { api_key_env: string }) => e.api_key_env)).toEqual(["OPENAI_API_KEY", "OPENAI_API_KEY_2"]);
    expect(file.settings).toEqual({ a: 1 });
    expect(file.extra).toBe(true);
    expect(w.state.file).not.toContain("sk-");
    expect(w.state.file).toBe(JSON.stringify(file, null, 2));
    expect(w.state.env).toEqual({ OPENAI_API_KEY: "sk-one", OPENAI_API_KEY_2: "sk-two" });
    expect(w.state.draft).toEqual(w.state.env);
  });

  it("re-saving an entry keeps its variable and merges fields; without a key nothing reaches .env", async () => {
    const w = workspace(JSON.stringify({ endpoints: [{ name: "a", api_key_env: "MY_KEY", note: "n", model: "old" }] }));
    expect(await localSave(w.deps, { name: "a", provider: "openai", model: "new" }, "k2", "endpoints")).toBe("MY_KEY");
    expect(JSON.parse(w.state.file).endpoints).toEqual([{ name: "a", api_key_env: "MY_KEY", note: "n", model: "new", provider: "openai" }]);
    const v = workspace("");
    expect(await localSave(v.deps, { name: "s", provider: "groq" }, null, "stt_endpoints")).toBe("");
    expect(JSON.parse(v.state.file)).toEqual({ stt_endpoints: [{ name: "s", provider: "groq", api_key_env: "" }] });
    expect(v.state.env).toEqual({});
  });

  it("renaming removes the old entry before the new one is saved", async () => {
    const w = workspace(JSON.stringify({ endpoints: [{ name: "old", api_key_env: "K" }, { name: "other" }] }));
    await localRemove(w.deps, "old", "endpoints");
    await localSave(w.deps, { name: "new", api_key_env: "K" }, null, "endpoints");
    expect(JSON.parse(w.state.file).endpoints.map((e: { name: string }) => e.name)).toEqual(["other", "new"]);
  });
});

describe("ordering and toggling", () => {
  it("set primary renumbers named entries first, the rest in file order, with a final newline", async () => {
    const w = workspace(JSON.stringify({ endpoints: [{ name: "a", priority: 1 }, { name: "b", priority: 2 }, { name: "c", priority: 3 }, { name: "x", priority: 9 }] }));
    await saveOrder(w.deps, primaryOrder(["a", "b", "c"], "c"));
    expect(w.state.file.endsWith("}\n")).toBe(true);
    const f = JSON.parse(w.state.file);
    expect(f.endpoints.map((e: { name: string; priority: number }) => `${e.name}${e.priority}`)).toEqual(["c1", "a2", "b3", "x4"]);
    expect(f.settings).toEqual({});
    expect(reorderFile({ endpoints: [], settings: { k: 1 } }, []).settings).toEqual({ k: 1 });
  });
  it("toggling flips enabled (absent counts as enabled) in any list", async () => {
    const w = workspace(JSON.stringify({ stt_endpoints: [{ name: "s" }, { name: "t", enabled: false }] }));
    await toggleEnabled(w.deps, "s", "stt_endpoints");
    await toggleEnabled(w.deps, "t", "stt_endpoints");
    expect(JSON.parse(w.state.file).stt_endpoints.map((e: { enabled: boolean }) => e.enabled)).toEqual([false, true]);
  });
  it("a broken file is never overwritten by a toggle, a reorder or a save", async () => {
    const w = workspace("{broken");
    await expect(toggleEnabled(w.deps, "s", "endpoints")).rejects.toThrow("not valid JSON");
    await expect(saveOrder(w.deps, ["s"])).rejects.toThrow("not valid JSON");
    await expect(localSave(w.deps, { name: "s" }, "key", "endpoints")).rejects.toThrow("not valid JSON");
    expect(w.state.writes).toEqual([]);
    expect(w.state.env).toEqual({});
  });
});

describe("a change while the backend is in use, or the workspace file", () => {
  const down = reachingFetch(async () => {
    throw new TypeError("Failed to fetch");
  });
  const refusing = reachingFetch(async () => new Response(JSON.stringify({ status: "conflict", error: "已存在" })));
  const cases: Array<[string, boolean, boolean, typeof down, string[] | string]> = [
    ["the backend not in use: the file", false, false, down, ["file"]],
    ["the own local backend gone (wizard early start): the file", true, true, down, ["backend", "file"]],
    ["a remote server gone: the failure", true, false, down, "Failed to fetch"],
    ["the backend refusing: its refusal, never the file", true, true, refusing, "已存在"],
  ];
  it.each(cases)("%s", async (_n, http, fallback, fetchFn, want) => {
    const seen: string[] = [];
    const p = viaBackendOrFile(
      http,
      fallback,
      async () => {
        seen.push("backend");
        await backendSave(fetchFn, "http://127.0.0.1:18901", { name: "n" }, null, "endpoints", "conflict");
      },
      async () => void seen.push("file"),
    );
    if (typeof want === "string") await expect(p).rejects.toThrow(want);
    else {
      await p;
      expect(seen).toEqual(want);
    }
  });
});

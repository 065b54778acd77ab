import { afterEach, describe, expect, it } from "vitest";
import { startServer, type TestServer } from "../../service/testServer";
import {
  backendDelete,
  backendSave,
  buildMainRecord,
  contextWindowTokens,
  defaultEndpointName,
  freeEndpointName,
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
  saveEndpoint,
  saveOrder,
  shortContextWarning,
  toggleEnabled,
  validateAux,
  validateEditMain,
  validateNewMain,
  viaBackendOrFile,
  wholeFileText,
  type FileDeps,
  type SaveMode,
} from "./endpoints";

/** The workspace's endpoint file and .env kept in memory, as the program's file commands would keep them. */
function workspace(content: string, o: { envFails?: boolean } = {}) {
  const state = { file: content, env: {} as Record<string, string>, draft: {} as Record<string, string>, writes: [] as string[] };
  const deps: FileDeps = {
    readWorkspaceFile: async () => state.file,
    writeWorkspaceFile: async (_p, text) => {
      state.file = text;
      state.writes.push(text);
    },
    updateEnv: async (k, v) => {
      if (o.envFails) throw new Error("write .env failed: No space left on device");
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
    expect(await localSave(w.deps, { name: "a", provider: "openai", model: "new" }, "k2", "endpoints", "a")).toBe("MY_KEY");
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

  it.each<[string, (d: FileDeps) => Promise<unknown>]>([
    ["a toggle", (d) => toggleEnabled(d, "s", "endpoints")],
    ["a reorder", (d) => saveOrder(d, ["s"])],
    ["a delete", (d) => localRemove(d, "s", "endpoints")],
    ["an add", (d) => localSave(d, { name: "new" }, "key", "endpoints")],
    ["a dialog's add", (d) => saveEndpoint({ ...d, backend: null }, { name: "new" }, "key", "endpoints", { kind: "add", autoName: true })],
  ])("a file that could not be read is not rewritten by %s", async (_n, change) => {
    const w = workspace('{"endpoints": [{"name": "s"}]}');
    w.deps.readWorkspaceFile = async () => {
      throw new Error("read failed: Is a directory");
    };
    await expect(change(w.deps)).rejects.toThrow("无法读取完整的端点配置文件，未做任何更改：read failed: Is a directory");
    expect(w.state.writes).toEqual([]);
    expect(w.state.env).toEqual({});
  });

  it("a workspace without the file gets one holding the new endpoint", async () => {
    const w = workspace("");
    w.deps.readWorkspaceFile = async () => {
      throw new Error("read failed: No such file or directory");
    };
    await localSave(w.deps, { name: "new" }, null, "endpoints");
    expect(w.state.writes).toHaveLength(1);
    expect(JSON.parse(w.state.writes[0]).endpoints.map((e: { name: string }) => e.name)).toEqual(["new"]);
  });

  it.each<[string, Record<string, unknown>, string | null]>([
    ["the whole file as an object", { raw: { endpoints: [], settings: { a: 1 } } }, '{"endpoints":[],"settings":{"a":1}}'],
    ["the whole file as text", { raw: '{"endpoints": []}' }, '{"endpoints": []}'],
    ["only the lists", { endpoints: [{ name: "s" }] }, null],
    ["a list in place of the file", { raw: [] }, null],
  ])("an answer with %s", (_n, answer, want) => {
    if (want === null) expect(() => wholeFileText(answer)).toThrow("服务只返回了端点列表，未返回整个文件");
    else expect(wholeFileText(answer)).toBe(want);
  });
});

const TWO = JSON.stringify({
  endpoints: [
    { name: "openai-gpt-4o", provider: "openai", model: "gpt-4o", api_key_env: "OPENAI_API_KEY", priority: 1 },
    { name: "backup", provider: "deepseek", model: "deepseek-chat", api_key_env: "DEEPSEEK_API_KEY", priority: 2, note: "kept" },
  ],
  settings: { s: 1 },
});
const openaiRecord = (name = "openai-gpt-4o") =>
  buildMainRecord({ name, slug: "openai", apiType: "openai", baseUrl: "https://x.test/v1", model: "gpt-4o", priority: 3, maxTokens: 0, contextWindow: 200000, timeout: 180, rpmLimit: 0, capabilities: ["text"] });

describe("a new endpoint never takes over another's entry or key (service stopped)", () => {
  const cases: Array<{ name: string; mode: SaveMode; record: string; error?: string; names: string[]; vars: string[]; env: Record<string, string> }> = [
    {
      name: "the automatic name of a second key for the same model gets a free name and variable",
      mode: { kind: "add", autoName: true }, record: "openai-gpt-4o",
      names: ["openai-gpt-4o", "backup", "openai-gpt-4o-2"], vars: ["OPENAI_API_KEY", "DEEPSEEK_API_KEY", "OPENAI_API_KEY_2"],
      env: { OPENAI_API_KEY_2: "sk-new" },
    },
    {
      name: "a typed name that is taken is refused",
      mode: { kind: "add", autoName: false }, record: "backup", error: "已有名为「backup」的端点，请换一个名称",
      names: ["openai-gpt-4o", "backup"], vars: ["OPENAI_API_KEY", "DEEPSEEK_API_KEY"], env: {},
    },
    {
      name: "a free typed name is kept",
      mode: { kind: "add", autoName: false }, record: "mine",
      names: ["openai-gpt-4o", "backup", "mine"], vars: ["OPENAI_API_KEY", "DEEPSEEK_API_KEY", "OPENAI_API_KEY_2"],
      env: { OPENAI_API_KEY_2: "sk-new" },
    },
  ];
  it.each(cases)("$name", async (c) => {
    const w = workspace(TWO);
    const run = saveEndpoint({ ...w.deps, backend: null }, openaiRecord(c.record), "sk-new", "endpoints", c.mode);
    if (c.error) await expect(run).rejects.toThrow(c.error);
    else await run;
    const file = JSON.parse(w.state.file);
    expect(file.endpoints.map((e: { name: string }) => e.name)).toEqual(c.names);
    expect(file.endpoints.map((e: { api_key_env: string }) => e.api_key_env)).toEqual(c.vars);
    expect(file.settings).toEqual({ s: 1 });
    expect(w.state.env).toEqual(c.env);
  });

  it("an add under a taken name never merges into that entry nor rewrites its key", async () => {
    const w = workspace(TWO);
    await expect(localSave(w.deps, openaiRecord(), "sk-new", "endpoints")).rejects.toThrow("已有名为「openai-gpt-4o」的端点");
    expect(w.state.writes).toEqual([]);
    expect(w.state.env).toEqual({});
  });

  it("two adds of the same provider and model leave two endpoints and two keys in .env", async () => {
    const w = workspace(JSON.stringify({ endpoints: [], settings: {} }));
    for (const key of ["sk-one", "sk-two"])
      await saveEndpoint({ ...w.deps, backend: null }, openaiRecord(), key, "endpoints", { kind: "add", autoName: true });
    const file = JSON.parse(w.state.file);
    expect(file.endpoints.map((e: { name: string; api_key_env: string }) => `${e.name}=${e.api_key_env}`)).toEqual([
      "openai-gpt-4o=OPENAI_API_KEY",
      "openai-gpt-4o-2=OPENAI_API_KEY_2",
    ]);
    expect(w.state.env).toEqual({ OPENAI_API_KEY: "sk-one", OPENAI_API_KEY_2: "sk-two" });
    expect(w.state.draft).toEqual(w.state.env);
  });

  it.each([
    [[], "a", "a"],
    [["a"], "a", "a-2"],
    [["a", "a-2", "a-3"], "a", "a-4"],
    [["x".repeat(64)], "x".repeat(64), `${"x".repeat(62)}-2`],
    [["b", ...Array.from({ length: 98 }, (_, i) => `b-${i + 2}`)], "b", "b-r4nd0m"],
  ])("free name in %j for %s -> %s", (taken, name, want) => expect(freeEndpointName(taken, name, () => "R4ND0M")).toBe(want));
});

describe("editing writes the record the dialog shows (service stopped)", () => {
  const FILE = JSON.stringify({
    endpoints: [
      {
        name: "ds", provider: "dashscope", model: "qwen3-max", api_key_env: "DASHSCOPE_API_KEY", priority: 1, note: "mine", enabled: false,
        capabilities: ["text", "thinking"], extra_params: { enable_thinking: true, top_k: 5 },
        pricing_tiers: [{ max_input: 32000, input_price: 0.8, output_price: 2 }], custom_key: 7,
      },
      { name: "plain", provider: "openai", model: "gpt-4o", api_key_env: "OPENAI_API_KEY", priority: 2, extra_params: { enable_thinking: true } },
      { name: "other", provider: "openai", model: "gpt-4o-mini", api_key_env: "OPENAI_API_KEY_2", priority: 3 },
    ],
  });
  const edit = (name: string, caps: string[], slug = "dashscope") =>
    buildMainRecord({ name, slug, apiType: "openai", baseUrl: "https://x.test/v1", model: "qwen3-max", priority: 1, maxTokens: 0, contextWindow: 200000, timeout: 180, rpmLimit: 0, capabilities: caps });
  const cases: Array<{ name: string; original: string; record: ReturnType<typeof edit>; key?: string; envFails?: boolean; error?: string; want: (f: { endpoints: Record<string, unknown>[] }) => void }> = [
    {
      name: "cleared pricing tiers and thinking leave the file; other keys stay",
      original: "ds", record: edit("ds", ["text"]),
      want: (f) => {
        expect(f.endpoints[0]).not.toHaveProperty("pricing_tiers");
        expect(f.endpoints[0]).toMatchObject({ name: "ds", extra_params: { top_k: 5 }, note: "mine", enabled: false, custom_key: 7, api_key_env: "DASHSCOPE_API_KEY", capabilities: ["text"] });
        expect((f.endpoints[0].extra_params as Record<string, unknown>).enable_thinking).toBeUndefined();
      },
    },
    {
      name: "thinking kept for DashScope writes it again",
      original: "ds", record: { ...edit("ds", ["text", "thinking"]), pricing_tiers: [{ max_input: 1, input_price: 1, output_price: 1 }] },
      want: (f) => expect(f.endpoints[0]).toMatchObject({ extra_params: { enable_thinking: true, top_k: 5 }, pricing_tiers: [{ max_input: 1, input_price: 1, output_price: 1 }] }),
    },
    {
      name: "an extra_params holding only the thinking switch goes away",
      original: "plain", record: edit("plain", ["text", "thinking"], "openai"),
      want: (f) => expect(f.endpoints[1]).not.toHaveProperty("extra_params"),
    },
    {
      name: "a rename replaces the entry in place in one write",
      original: "ds", record: edit("ds-renamed", ["text"]),
      want: (f) => expect(f.endpoints.map((e) => e.name)).toEqual(["ds-renamed", "plain", "other"]),
    },
    {
      name: "a rename onto another endpoint's name is refused and destroys nothing",
      original: "ds", record: edit("other", ["text"]), error: "已有名为「other」的端点，请换一个名称",
      want: (f) => expect(JSON.stringify(f)).toBe(JSON.stringify(JSON.parse(FILE))),
    },
    {
      name: "a rename whose key cannot be written keeps the endpoint",
      original: "ds", record: edit("ds-renamed", ["text"]), key: "sk-new", envFails: true, error: "No space left on device",
      want: (f) => expect(JSON.stringify(f)).toBe(JSON.stringify(JSON.parse(FILE))),
    },
  ];
  it.each(cases)("$name", async (c) => {
    const w = workspace(FILE, { envFails: c.envFails });
    const run = saveEndpoint({ ...w.deps, backend: null }, c.record, c.key ?? null, "endpoints", { kind: "edit", original: c.original });
    if (c.error) await expect(run).rejects.toThrow(c.error);
    else await run;
    expect(w.state.writes.length).toBe(c.error ? 0 : 1);
    c.want(JSON.parse(w.state.file));
  });
});

/** A loopback backend holding the endpoint file, saving by name like the server does. */
async function backendWith(content: string, saveAnswer: { status: string; error?: string } | null = null) {
  const state = { file: JSON.parse(content) as Record<string, Record<string, unknown>[]>, posted: [] as Record<string, unknown>[] };
  const srv = await startServer({
    "GET /api/config/endpoints": () => ({ json: { raw: state.file } }),
    "POST /api/config/save-endpoint": (_req, body) => {
      const b = JSON.parse(body);
      state.posted.push(b.endpoint);
      if (saveAnswer) return { json: saveAnswer };
      const ep = { ...b.endpoint };
      if (b.api_key && !ep.api_key_env) ep.api_key_env = `${String(ep.provider).toUpperCase()}_API_KEY`;
      state.file[b.endpoint_type] = [...(state.file[b.endpoint_type] ?? []).filter((e) => e.name !== ep.name), ep];
      return { json: { status: "ok", endpoint: ep } };
    },
  });
  for (const n of ["ds", "other", "openai-gpt-4o", "backup"])
    srv.routes[`DELETE /api/config/endpoint/${n}`] = () => {
      state.file.endpoints = state.file.endpoints.filter((e) => e.name !== n);
      return { json: { status: "ok" } };
    };
  const draft: Record<string, string> = {};
  const deps = {
    readWorkspaceFile: async () => JSON.stringify(((await (await fetch(`${srv.base}/api/config/endpoints`)).json()) as { raw: unknown }).raw),
    writeWorkspaceFile: async () => {
      throw new Error("the file is written by the backend");
    },
    setDraftKey: (k: string, v: string) => void (draft[k] = v),
    backend: {
      save: (r: Parameters<typeof backendSave>[2], k: string | null, l: Parameters<typeof backendSave>[4]) => backendSave(fetch, srv.base, r, k, l, "conflict"),
      remove: (n: string, l: Parameters<typeof backendDelete>[3]) => backendDelete(fetch, srv.base, n, l),
    },
  };
  return { srv, state, deps, draft };
}

describe("saving through the backend never loses or takes over an endpoint", () => {
  let srv: TestServer | null = null;
  afterEach(async () => {
    await srv?.close();
    srv = null;
  });
  const FILE = JSON.stringify({
    endpoints: [
      { name: "ds", provider: "dashscope", model: "m", api_key_env: "DASHSCOPE_API_KEY", priority: 1 },
      { name: "other", provider: "openai", model: "gpt-4o", api_key_env: "OPENAI_API_KEY", priority: 2 },
      { name: "openai-gpt-4o", provider: "openai", model: "gpt-4o", api_key_env: "OPENAI_API_KEY_2", priority: 3 },
    ],
  });
  const rec = (name: string) => ({ name, provider: "dashscope", model: "m", api_key_env: "DASHSCOPE_API_KEY", priority: 1 });
  const cases: Array<{
    name: string; record: Record<string, unknown> & { name: string }; mode: SaveMode; key?: string; answer?: { status: string; error?: string };
    error?: string; hits: string[]; names: string[]; posted?: Record<string, unknown>;
  }> = [
    {
      name: "a rename whose save fails keeps the endpoint under its old name",
      record: rec("ds-2"), mode: { kind: "edit", original: "ds" }, answer: { status: "error", error: "disk full" }, error: "disk full",
      hits: ["GET /api/config/endpoints", "POST /api/config/save-endpoint"], names: ["ds", "other", "openai-gpt-4o"],
    },
    {
      name: "a rename onto another endpoint's name is refused before any change",
      record: rec("other"), mode: { kind: "edit", original: "ds" }, error: "已有名为「other」的端点",
      hits: ["GET /api/config/endpoints"], names: ["ds", "other", "openai-gpt-4o"],
    },
    {
      name: "a rename saves the new name, then deletes the old one",
      record: rec("ds-2"), mode: { kind: "edit", original: "ds" },
      hits: ["GET /api/config/endpoints", "POST /api/config/save-endpoint", "DELETE /api/config/endpoint/ds"], names: ["other", "openai-gpt-4o", "ds-2"],
    },
    {
      name: "a second key for the same model is added under a free name and a free variable",
      record: openaiRecord(), mode: { kind: "add", autoName: true }, key: "sk-3",
      hits: ["GET /api/config/endpoints", "POST /api/config/save-endpoint"], names: ["ds", "other", "openai-gpt-4o", "openai-gpt-4o-2"],
      posted: { name: "openai-gpt-4o-2", api_key_env: "OPENAI_API_KEY_3" },
    },
    {
      name: "an add under a typed taken name is refused",
      record: openaiRecord("other"), mode: { kind: "add", autoName: false }, key: "sk-3", error: "已有名为「other」的端点",
      hits: ["GET /api/config/endpoints"], names: ["ds", "other", "openai-gpt-4o"],
    },
  ];
  it.each(cases)("$name", async (c) => {
    const b = await backendWith(FILE, c.answer ?? null);
    srv = b.srv;
    const run = saveEndpoint(b.deps, c.record, c.key ?? null, "endpoints", c.mode);
    if (c.error) await expect(run).rejects.toThrow(c.error);
    else await run;
    expect(b.srv.hits).toEqual(c.hits);
    expect(b.state.file.endpoints.map((e) => e.name)).toEqual(c.names);
    if (c.posted) expect(b.state.posted[0]).toMatchObject(c.posted);
    if (c.key && !c.error) expect(b.draft).toEqual({ [String(c.posted?.api_key_env)]: c.key });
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

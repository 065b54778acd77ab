import { describe, expect, it } from "vitest";
import type { Invoke } from "../../platform";
import {
  BUILTIN_PROVIDERS,
  classifyFetchError,
  fetchModelListUnified,
  findProvider,
  fixedModelList,
  MINIMAX_MODELS,
  offeredModelList,
  guessCapabilities,
  isLocalProvider,
  loadProviders,
  mergeProviders,
  parseModelList,
  placeholderKey,
  testConnection,
  testResultLine,
  type DiscoveryDeps,
} from "./providers";

type Answer = unknown | { reject: string } | Error;

/** Program commands, backend HTTP and proxied requests answered from tables; every call recorded. */
function fakeDeps(o: { http?: boolean; commands?: Record<string, Answer>; backend?: Record<string, Answer>; proxy?: Record<string, { status: number; body: string } | { reject: string }> }) {
  const calls: string[] = [];
  const args: Record<string, unknown>[] = [];
  const warnings: string[] = [];
  const pick = (a: Answer | undefined, name: string) => {
    if (a === undefined) throw new Error(`${name} not in table`);
    if (a && typeof a === "object" && "reject" in (a as object)) throw new Error((a as { reject: string }).reject);
    return a;
  };
  const deps: DiscoveryDeps = {
    shouldUseHttpApi: !!o.http,
    httpApiBase: "http://127.0.0.1:18901",
    venvDir: "/root/venv",
    invoke: (async <T,>(name: string, a: Record<string, unknown>) => {
      calls.push(`cmd:${name}`);
      args.push(a);
      return pick(o.commands?.[name], name) as T;
    }) as Invoke,
    request: async (path: string) => {
      calls.push(`http:${path}`);
      const raw = o.backend?.[path];
      if (raw instanceof Error) throw raw;
      const a = pick(o.backend?.[path], path) as { status?: number; json: unknown };
      return new Response(JSON.stringify(a.json), { status: a.status ?? 200 });
    },
    proxyFetch: async (url, opts) => {
      calls.push(`proxy:${url}`);
      args.push(opts.headers);
      return pick(o.proxy?.[url], url) as { status: number; body: string };
    },
    warn: (m) => warnings.push(m),
  };
  return { deps, calls, args, warnings };
}

describe("provider table", () => {
  it("has 31 rows with local and custom providers last", () => {
    expect(BUILTIN_PROVIDERS).toHaveLength(31);
    expect(BUILTIN_PROVIDERS.slice(-3).map((p) => p.slug)).toEqual(["ollama", "lmstudio", "custom"]);
    expect(new Set(BUILTIN_PROVIDERS.map((p) => p.slug)).size).toBe(31);
  });
  it.each([
    ["ollama", true, "ollama", "http://localhost:11434/v1"],
    ["lmstudio", true, "lmstudio", "http://localhost:1234/v1"],
    ["openai", false, "openai", undefined],
    ["custom", false, "custom", ""],
  ])("%s: local %s, placeholder %s", (slug, local, ph, url) => {
    const p = findProvider(BUILTIN_PROVIDERS, slug)!;
    expect(isLocalProvider(p)).toBe(local);
    expect(placeholderKey(p)).toBe(ph);
    if (url !== undefined) expect(p.default_base_url).toBe(url);
  });
  it("minimax rows have no model list, openrouter the capability API, kimi the defaults", () => {
    expect(findProvider(BUILTIN_PROVIDERS, "minimax-cn")!.supports_model_list).toBe(false);
    expect(findProvider(BUILTIN_PROVIDERS, "openrouter")!.supports_capability_api).toBe(true);
    expect(findProvider(BUILTIN_PROVIDERS, "kimi-cn")).toMatchObject({ default_context_window: 200000, default_max_tokens: 8192, coding_plan_api_type: "anthropic" });
    expect(findProvider(BUILTIN_PROVIDERS, "anthropic")!.api_type).toBe("anthropic");
  });
  it("a fetched list without the local rows gets them appended last, in order", () => {
    const merged = mergeProviders([{ slug: "custom", name: "C" }, { slug: "zeta", name: "Z" }, { slug: "openai", name: "O" }]);
    expect(merged.slice(0, 2).map((p) => p.slug)).toEqual(["zeta", "openai"]);
    expect(merged.slice(-3).map((p) => p.slug)).toEqual(["ollama", "lmstudio", "custom"]);
    expect(merged.find((p) => p.slug === "custom")!.name).toBe("C");
    expect(merged).toHaveLength(32);
    expect(mergeProviders([])).toHaveLength(31);
    expect(mergeProviders(null)).toHaveLength(31);
  });
});

describe("loading providers", () => {
  it.each([
    ["backend list", { http: true, backend: { "/api/config/providers": { json: { providers: [{ slug: "x", name: "X" }] } } } }, ["http:/api/config/providers"], "x"],
    ["backend bare list", { http: true, backend: { "/api/config/providers": { json: [{ slug: "y", name: "Y" }] } } }, ["http:/api/config/providers"], "y"],
    ["backend failure", { http: true, backend: { "/api/config/providers": { status: 500, json: {} } } }, ["http:/api/config/providers"], "anthropic"],
    ["bridge", { commands: { brivok_list_providers: JSON.stringify([{ slug: "z", name: "Z" }]) } }, ["cmd:brivok_list_providers"], "z"],
    ["bridge failure", { commands: { brivok_list_providers: { reject: "no venv" } } }, ["cmd:brivok_list_providers"], "anthropic"],
  ])("%s", async (_n, o, calls, first) => {
    const f = fakeDeps(o);
    const list = await loadProviders(f.deps);
    expect(f.calls).toEqual(calls);
    expect(list[0].slug).toBe(first);
    expect(list.slice(-3).map((p) => p.slug)).toEqual(["ollama", "lmstudio", "custom"]);
  });
});

describe("model lists", () => {
  it.each([
    ["volcengine", "https://ark.cn-beijing.volces.com/api/coding/v3", "doubao-seed-2.0-code"],
    ["volcengine", "https://ark.cn-beijing.volces.com/api/v3", null],
    ["dashscope", "https://coding.dashscope.aliyuncs.com/v1", "qwen3.5-plus"],
    ["custom", "https://coding-intl.dashscope.aliyuncs.com/v1", "qwen3.5-plus"],
    ["qianfan", "https://qianfan.baidubce.com/v2/coding", "kimi-k2.5"],
    ["longcat", "https://api.longcat.chat/openai/v1", "LongCat-Flash-Chat"],
    ["openai", "https://api.openai.com/v1", null],
  ])("fixed list for %s %s", (slug, url, first) => {
    expect(fixedModelList(slug, url)?.[0].id ?? null).toBe(first);
  });

  it.each([
    ["qwen-vl-max", { text: true, vision: true, tools: true, thinking: false, video: false }],
    ["deepseek-r1", { text: true, thinking: true, tools: true, vision: false, video: false }],
    ["MiniMax-M2.5", { text: true, thinking: true, tools: true, vision: false, video: false }],
    ["kimi-k2.5", { text: true, video: true, tools: true, thinking: false, vision: false }],
    ["llama3", { text: true, thinking: false, vision: false, video: false, tools: false }],
  ])("capabilities of %s", (id, caps) => expect(guessCapabilities(id)).toEqual(caps));

  it("parses the answers' shapes and drops entries without id", () => {
    expect(parseModelList('[{"id":" a ","name":"A","capabilities":{"vision":true}},{"id":""},"b"]')).toEqual([
      { id: "a", name: "A", capabilities: { text: true, thinking: false, vision: true, video: false, tools: false } },
      { id: "b", name: "b", capabilities: { text: true, thinking: false, vision: false, video: false, tools: false } },
    ]);
    expect(parseModelList({ models: [{ id: "m" }] }).map((m) => m.id)).toEqual(["m"]);
    expect(() => parseModelList({ error: "bad key" })).toThrow("bad key");
  });
});

describe("model query chain", () => {
  const models = (ids: string[]) => ({ json: { models: ids.map((id) => ({ id })) } });
  it("backend answer wins", async () => {
    const f = fakeDeps({ http: true, backend: { "/api/config/list-models": models(["gpt-4o"]) } });
    expect((await fetchModelListUnified(f.deps, "openai", "https://x.test/v1", "openai", "sk-1")).map((m) => m.id)).toEqual(["gpt-4o"]);
    expect(f.calls).toEqual(["http:/api/config/list-models"]);
  });
  it("an HTTP error text from the backend is shown at once", async () => {
    const f = fakeDeps({ http: true, backend: { "/api/config/list-models": { status: 401, json: { error: "401 unauthorized" } } } });
    await expect(fetchModelListUnified(f.deps, "openai", "https://x.test/v1", "openai", "k")).rejects.toThrow("401");
    expect(f.calls).toEqual(["http:/api/config/list-models"]);
  });
  // Requests that got no answer from the backend move on to the bridge; an answer with an error does not.
  it.each([
    ["the browser's network error", new TypeError("Failed to fetch"), true],
    ["the program's loopback transport error", new Error("HTTP POST failed (http://127.0.0.1:18901/api/config/list-models): connection refused"), true],
    ["a time-out", new DOMException("signal timed out", "TimeoutError"), true],
    ["an abort", new DOMException("The operation was aborted", "AbortError"), true],
    ["an answer with an error status", { status: 500, json: { detail: "boom" } }, false],
  ])("after %s the bridge is tried: %s", async (_n, failure, next) => {
    const f = fakeDeps({ http: true, backend: { "/api/config/list-models": failure }, commands: { brivok_list_models: JSON.stringify({ models: [{ id: "m" }] }) } });
    const run = fetchModelListUnified(f.deps, "openai", "https://x.test/v1", "openai", "k");
    if (next) expect((await run).map((m) => m.id)).toEqual(["m"]);
    else await expect(run).rejects.toThrow("boom");
    expect(f.calls).toEqual(next ? ["http:/api/config/list-models", "cmd:brivok_list_models"] : ["http:/api/config/list-models"]);
  });

  it("network failure falls back to the bridge (key as argument), then to the direct request", async () => {
    const f = fakeDeps({
      http: true,
      backend: { "/api/config/list-models": { reject: "TypeError: Failed to fetch" } },
      commands: { brivok_list_models: { reject: "bridge failed" } },
      proxy: { "https://x.test/v1/models": { status: 200, body: JSON.stringify({ data: [{ id: "b" }, { id: "a" }, { id: "" }] }) } },
    });
    const list = await fetchModelListUnified(f.deps, "openai", "https://x.test/v1/", "openai", "sk-1");
    expect(list.map((m) => m.id)).toEqual(["a", "b"]);
    expect(f.calls).toEqual(["http:/api/config/list-models", "cmd:brivok_list_models", "proxy:https://x.test/v1/models"]);
    expect(f.args[0]).toEqual({ venvDir: "/root/venv", apiType: "openai", baseUrl: "https://x.test/v1/", providerSlug: "openai", apiKey: "sk-1" });
    expect(f.args[1]).toEqual({ Authorization: "Bearer sk-1" });
    expect(f.warnings.join("\n")).not.toContain("sk-1");
  });
  it("anthropic direct query: /v1/models, headers, display names, errors cut to 200", async () => {
    const f = fakeDeps({
      commands: { brivok_list_models: { reject: "x" } },
      proxy: { "https://a.test/v1/models": { status: 200, body: JSON.stringify({ data: [{ id: "claude-x", display_name: "Claude X" }] }) } },
    });
    const list = await fetchModelListUnified(f.deps, "anthropic", "https://a.test", "anthropic", "k");
    expect(list).toEqual([{ id: "claude-x", name: "Claude X", capabilities: guessCapabilities("claude-x") }]);
    expect(f.args[1]).toEqual({ "x-api-key": "k", Authorization: "Bearer k", "anthropic-version": "2023-06-01" });
    const g = fakeDeps({ commands: { brivok_list_models: { reject: "x" } }, proxy: { "https://a.test/v1/models": { status: 403, body: "y".repeat(300) } } });
    await expect(fetchModelListUnified(g.deps, "anthropic", "https://a.test/v1", null, "k")).rejects.toThrow(`Anthropic API 403: ${"y".repeat(200)}`);
  });
  it.each([
    ["minimax-cn", "https://api.minimaxi.com/v1"],
    ["minimax-int", "https://api.minimax.io/anthropic"],
    ["custom", "https://proxy.test/minimax/v1"],
  ])("minimax (%s) gets the fixed list without a request", (slug, url) => {
    const f = fakeDeps({});
    expect(offeredModelList(slug, url)?.map((m) => m.id)).toEqual(MINIMAX_MODELS);
    expect(f.calls).toEqual([]);
  });
  it("other providers get no list before a request, except the fixed coding-plan ones", () => {
    expect(offeredModelList("openai", "https://api.openai.com/v1")).toBeNull();
    expect(offeredModelList("longcat", "")?.[0].id).toBe("LongCat-Flash-Chat");
  });
  it("a minimax query whose bridge fails ends in the fixed list without a provider request", async () => {
    const f = fakeDeps({ commands: { brivok_list_models: { reject: "x" } } });
    const list = await fetchModelListUnified(f.deps, "anthropic", "https://api.minimaxi.com/anthropic", "minimax-cn", "k");
    expect(list[0].id).toBe("MiniMax-M2.7");
    expect(f.calls).toEqual(["cmd:brivok_list_models"]);
  });
});

describe("errors and the connection test", () => {
  it.each([
    ["TypeError: Failed to fetch http://127.0.0.1:11434", "Ollama", "本地服务未启动，请先启动 Ollama 后再拉取"],
    ["TypeError: Failed to fetch http://127.0.0.1:11434", null, "无法连接到服务商，请检查 API 地址和网络连接"],
    ["API 401: bad", null, "API Key 无效或已过期，请检查后重试"],
    ["Forbidden", null, "API Key 权限不足，请确认已开通模型访问权限"],
    ["API 404: nope", null, "该服务商不支持模型列表查询，您可以手动输入模型名称"],
    ["request timed out", null, "请求超时，请检查网络或稍后重试"],
    ["x".repeat(130), null, `拉取模型失败：${"x".repeat(120)}…`],
    ["odd", null, "拉取模型失败：odd"],
  ])("%s", (err, provider, text) => expect(classifyFetchError(err, provider)).toBe(text));

  it("uses only the direct query without the backend and reports classified failures", async () => {
    let t = 0;
    const now = () => (t += 5);
    const f = fakeDeps({ proxy: { "https://x.test/v1/models": { status: 200, body: '{"data":[{"id":"a"}]}' } } });
    const ok = await testConnection(f.deps, "openai", "https://x.test/v1", "k", "openai", now);
    expect(testResultLine(ok)).toBe("连接成功 · 5ms · 发现 1 个模型");
    expect(f.calls).toEqual(["proxy:https://x.test/v1/models"]);
    const g = fakeDeps({ proxy: { "https://x.test/v1/models": { status: 401, body: "no" } } });
    expect(testResultLine(await testConnection(g.deps, "openai", "https://x.test/v1", "k", "openai", now))).toBe("连接失败：API Key 无效或已过期，请检查后重试 (5ms)");
  });
});

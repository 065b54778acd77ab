// LLM providers, fixed model lists, capability guesses and the model query chain.
import { getLanguage, t, translate, type TextKey } from "../../i18n";
import { isTransportFailure } from "../../service/backend/errors";
import type { Invoke } from "../../platform";

export interface Provider {
  name: string;
  slug: string;
  api_type: string;
  default_base_url: string;
  coding_plan_base_url?: string;
  coding_plan_api_type?: string;
  api_key_env_suggestion: string;
  supports_model_list: boolean;
  supports_capability_api: boolean;
  registry_class: string;
  default_context_window?: number;
  default_max_tokens?: number;
  note?: string;
  requires_api_key?: boolean;
  is_local?: boolean;
}

export const CAPABILITIES = ["text", "thinking", "vision", "video", "tools"] as const;
export type Capability = (typeof CAPABILITIES)[number];

export interface ModelEntry {
  id: string;
  name: string;
  capabilities: Record<Capability, boolean>;
}

type Row = [slug: string, name: string, base: string, coding: string | null, codingType: string | null, keyEnv: string, registry: string, extra?: Partial<Provider>];
const BIG: Partial<Provider> = { default_context_window: 200000, default_max_tokens: 8192 };
const BUILTIN_NVIDIA_NOTE = "NVIDIA 免费 API 会限制模型最大输出 Token，建议在高级选项中设置合适的值";
const ROWS: Row[] = [
  ["anthropic", "Anthropic", "https://api.anthropic.com", null, null, "ANTHROPIC_API_KEY", "AnthropicRegistry", { api_type: "anthropic" }],
  ["openai", "OpenAI", "https://api.openai.com/v1", null, null, "OPENAI_API_KEY", "OpenAIRegistry"],
  ["dashscope", "阿里云 DashScope（中国区）", "https://dashscope.aliyuncs.com/compatible-mode/v1", "https://coding.dashscope.aliyuncs.com/v1", "openai", "DASHSCOPE_API_KEY", "DashScopeRegistry"],
  ["dashscope-intl", "Alibaba DashScope (International)", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "https://coding-intl.dashscope.aliyuncs.com/v1", "openai", "DASHSCOPE_API_KEY", "DashScopeInternationalRegistry"],
  ["kimi-cn", "Kimi（月之暗面·中国区）", "https://api.moonshot.cn/v1", "https://api.kimi.com/coding", "anthropic", "KIMI_API_KEY", "KimiChinaRegistry", BIG],
  ["kimi-int", "Kimi（月之暗面·国际区）", "https://api.moonshot.ai/v1", "https://api.kimi.com/coding", "anthropic", "KIMI_API_KEY", "KimiInternationalRegistry", BIG],
  ["minimax-cn", "MiniMax（中国区）", "https://api.minimaxi.com/v1", "https://api.minimaxi.com/anthropic", "anthropic", "MINIMAX_API_KEY", "MiniMaxChinaRegistry", { ...BIG, supports_model_list: false }],
  ["minimax-int", "MiniMax（国际区）", "https://api.minimax.io/v1", "https://api.minimax.io/anthropic", "anthropic", "MINIMAX_API_KEY", "MiniMaxInternationalRegistry", { ...BIG, supports_model_list: false }],
  ["deepseek", "DeepSeek", "https://api.deepseek.com/v1", null, null, "DEEPSEEK_API_KEY", "DeepSeekRegistry"],
  ["openrouter", "OpenRouter", "https://openrouter.ai/api/v1", null, null, "OPENROUTER_API_KEY", "OpenRouterRegistry", { supports_capability_api: true }],
  ["siliconflow", "硅基流动 SiliconFlow（中国区）", "https://api.siliconflow.cn/v1", null, null, "SILICONFLOW_API_KEY", "SiliconFlowRegistry"],
  ["siliconflow-intl", "SiliconFlow (International)", "https://api.siliconflow.com/v1", null, null, "SILICONFLOW_API_KEY", "SiliconFlowInternationalRegistry"],
  ["volcengine", "火山引擎 (Volcengine)", "https://ark.cn-beijing.volces.com/api/v3", "https://ark.cn-beijing.volces.com/api/coding", "anthropic", "ARK_API_KEY", "VolcEngineRegistry", BIG],
  ["zhipu-cn", "智谱 AI (Zhipu·中国区)", "https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/api/anthropic", "anthropic", "ZHIPU_API_KEY", "ZhipuChinaRegistry"],
  ["zhipu-int", "Zhipu AI (International)", "https://api.z.ai/api/paas/v4", "https://api.z.ai/api/anthropic", "anthropic", "ZHIPU_API_KEY", "ZhipuInternationalRegistry"],
  ["qianfan", "百度千帆 (Qianfan)", "https://qianfan.baidubce.com/v2", "https://qianfan.baidubce.com/v2/coding", "openai", "QIANFAN_API_KEY", "OpenAIRegistry"],
  ["hunyuan", "腾讯混元 (Hunyuan)", "https://api.hunyuan.cloud.tencent.com/v1", null, null, "HUNYUAN_API_KEY", "OpenAIRegistry"],
  ["gemini", "Google Gemini", "https://generativelanguage.googleapis.com/v1beta/openai", null, null, "GEMINI_API_KEY", "OpenAIRegistry"],
  ["xai", "xAI (Grok)", "https://api.x.ai/v1", null, null, "XAI_API_KEY", "OpenAIRegistry"],
  ["mistral", "Mistral AI", "https://api.mistral.ai/v1", null, null, "MISTRAL_API_KEY", "OpenAIRegistry"],
  ["nvidia-nim", "NVIDIA NIM (Build API)", "https://integrate.api.nvidia.com/v1", null, null, "NVIDIA_API_KEY", "OpenAIRegistry", { note: BUILTIN_NVIDIA_NOTE }],
  ["groq", "Groq", "https://api.groq.com/openai/v1", null, null, "GROQ_API_KEY", "OpenAIRegistry"],
  ["together", "Together AI", "https://api.together.xyz/v1", null, null, "TOGETHER_API_KEY", "OpenAIRegistry"],
  ["fireworks", "Fireworks AI", "https://api.fireworks.ai/inference/v1", null, null, "FIREWORKS_API_KEY", "OpenAIRegistry"],
  ["cohere", "Cohere", "https://api.cohere.ai/compatibility/v1", null, null, "COHERE_API_KEY", "OpenAIRegistry"],
  ["yunwu", "云雾 API (YUNWU)", "https://yunwu.ai/v1", null, null, "YUNWU_API_KEY", "OpenAIRegistry"],
  ["longcat", "美团 LongCat (龙猫)", "https://api.longcat.chat/openai/v1", "https://api.longcat.chat/anthropic", "anthropic", "LONGCAT_API_KEY", "OpenAIRegistry"],
  ["iflow", "心流 (iFlow)", "https://apis.iflow.cn/v1", null, null, "IFLOW_API_KEY", "OpenAIRegistry"],
  ["ollama", "Ollama (本地)", "http://localhost:11434/v1", null, null, "OLLAMA_API_KEY", "OpenAIRegistry", { requires_api_key: false, is_local: true }],
  ["lmstudio", "LM Studio (本地)", "http://localhost:1234/v1", null, null, "LMSTUDIO_API_KEY", "OpenAIRegistry", { requires_api_key: false, is_local: true }],
  ["custom", "自定义服务商", "", null, null, "CUSTOM_API_KEY", "OpenAIRegistry"],
];

export const BUILTIN_PROVIDERS: Provider[] = ROWS.map(([slug, name, base, coding, codingType, keyEnv, registry, extra]) => ({
  name,
  slug,
  api_type: "openai",
  default_base_url: base,
  ...(coding ? { coding_plan_base_url: coding, coding_plan_api_type: codingType ?? "anthropic" } : {}),
  api_key_env_suggestion: keyEnv,
  supports_model_list: true,
  supports_capability_api: false,
  registry_class: registry,
  ...extra,
}));

/** Key console pages of the non-local providers. */
export const KEY_PAGES: Record<string, string> = {
  anthropic: "https://console.anthropic.com/settings/keys",
  openai: "https://platform.openai.com/api-keys",
  dashscope: "https://bailian.console.aliyun.com/?apiKey=1",
  "dashscope-intl": "https://modelstudio.console.alibabacloud.com/?apiKey=1",
  "kimi-cn": "https://platform.moonshot.cn/console/api-keys",
  "kimi-int": "https://platform.moonshot.ai/console/api-keys",
  "minimax-cn": "https://platform.minimaxi.com/user-center/basic-information/interface-key",
  "minimax-int": "https://www.minimax.io/platform/user-center/basic-information/interface-key",
  deepseek: "https://platform.deepseek.com/api_keys",
  openrouter: "https://openrouter.ai/keys",
  siliconflow: "https://cloud.siliconflow.cn/account/ak",
  "siliconflow-intl": "https://cloud.siliconflow.com/account/ak",
  volcengine: "https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey",
  "zhipu-cn": "https://open.bigmodel.cn/usercenter/apikeys",
  "zhipu-int": "https://z.ai/manage-apikey/apikey-list",
  qianfan: "https://console.bce.baidu.com/iam/#/iam/apikey/list",
  hunyuan: "https://console.cloud.tencent.com/hunyuan/api-key",
  gemini: "https://aistudio.google.com/apikey",
  xai: "https://console.x.ai",
  mistral: "https://console.mistral.ai/api-keys",
  "nvidia-nim": "https://build.nvidia.com",
  groq: "https://console.groq.com/keys",
  together: "https://api.together.ai/settings/api-keys",
  fireworks: "https://fireworks.ai/account/api-keys",
  cohere: "https://dashboard.cohere.com/api-keys",
  yunwu: "https://yunwu.ai/token",
  longcat: "https://longcat.chat/platform/api_keys",
  iflow: "https://platform.iflow.cn/profile?tab=apiKey",
};

/** Suggested STT models per provider; `note` is the text key of the remark shown beside one. */
export const STT_SUGGESTIONS: Record<string, Array<{ id: string; note: TextKey | null }>> = {
  openai: [{ id: "gpt-4o-transcribe", note: "llm.recommended" }, { id: "whisper-1", note: null }],
  dashscope: [{ id: "qwen3-asr-flash", note: "llm.dashscopeSttNote" }],
  "dashscope-intl": [{ id: "qwen3-asr-flash", note: "llm.dashscopeSttNote" }],
  groq: [{ id: "whisper-large-v3-turbo", note: "llm.recommended" }, { id: "whisper-large-v3", note: null }],
  siliconflow: [{ id: "FunAudioLLM/SenseVoiceSmall", note: "llm.recommended" }, { id: "TeleAI/TeleSpeechASR", note: null }],
  "siliconflow-intl": [{ id: "FunAudioLLM/SenseVoiceSmall", note: "llm.recommended" }, { id: "TeleAI/TeleSpeechASR", note: null }],
};

/** A provider's name in the page's language: the English tables name the Chinese-named providers. */
export function providerLabel(p: Pick<Provider, "name" | "slug">): string {
  const lang = getLanguage();
  return lang === "zh" ? p.name : translate(lang, `llm.providerNames.${p.slug}`, undefined, p.name);
}

/** The provider's note; the built-in NVIDIA note comes from the tables. */
export function providerNote(p: Pick<Provider, "note" | "slug">): string | undefined {
  if (!p.note) return undefined;
  return p.note === BUILTIN_NVIDIA_NOTE ? t("llm.nvidiaNote") : p.note;
}

export function isLocalProvider(p: Pick<Provider, "requires_api_key" | "is_local"> | null | undefined): boolean {
  return !!p && (p.requires_api_key === false || p.is_local === true);
}

/** The key a local provider gets instead of a real one. */
export function placeholderKey(p: Pick<Provider, "slug"> | null | undefined): string {
  return p?.slug || "local";
}

export function findProvider(list: Provider[], slug: string | null | undefined): Provider | undefined {
  return slug ? list.find((p) => p.slug === slug) : undefined;
}

const LAST = ["ollama", "lmstudio", "custom"];

/** Local and custom providers last, in that order. */
export function orderProviders(list: Provider[]): Provider[] {
  const head = list.filter((p) => !LAST.includes(p.slug));
  const tail = LAST.map((s) => list.find((p) => p.slug === s)).filter((p): p is Provider => !!p);
  return [...head, ...tail];
}

/** A fetched list completed with the built-in rows it lacks; empty gives the built-in table. */
export function mergeProviders(fetched: unknown): Provider[] {
  const list = Array.isArray(fetched)
    ? fetched.filter((p): p is Provider => !!p && typeof p === "object" && typeof (p as Provider).slug === "string")
    : [];
  if (!list.length) return orderProviders(BUILTIN_PROVIDERS);
  const known = new Set(list.map((p) => p.slug));
  return orderProviders([...list, ...BUILTIN_PROVIDERS.filter((p) => !known.has(p.slug))]);
}

const VOLC_CODING = ["doubao-seed-2.0-code", "doubao-seed-code", "glm-4.7", "deepseek-v3.2", "kimi-k2-thinking", "kimi-k2.5"];
const DASHSCOPE_CODING = ["qwen3.5-plus", "kimi-k2.5", "glm-5", "MiniMax-M2.5", "qwen3-max-2026-01-23", "qwen3-coder-next", "qwen3-coder-plus", "glm-4.7"];
const QIANFAN_CODING = ["kimi-k2.5", "deepseek-v3.2", "glm-5", "minimax-m2.5"];
const LONGCAT = ["LongCat-Flash-Chat", "LongCat-Flash-Thinking", "LongCat-Flash-Thinking-2601", "LongCat-Flash-Lite"];
export const MINIMAX_MODELS = ["MiniMax-M2.7", "MiniMax-M2.5", "MiniMax-M2.5-highspeed", "MiniMax-M2.1", "MiniMax-M2.1-highspeed", "MiniMax-M2"];

export function guessCapabilities(id: string): Record<Capability, boolean> {
  const m = id.toLowerCase();
  const has = (...w: string[]) => w.some((x) => m.includes(x));
  return {
    text: true,
    thinking: has("thinking", "r1", "qwq", "qvq", "o1") || (m.includes("minimax") && m.includes("m2")),
    vision: has("vl", "vision", "visual", "image", "-v-", "4v"),
    video: has("kimi", "gemini"),
    tools: has("qwen", "gpt", "claude", "deepseek", "kimi", "glm", "gemini", "moonshot", "minimax", "doubao"),
  };
}

const entries = (ids: string[]): ModelEntry[] => ids.map((id) => ({ id, name: id, capabilities: guessCapabilities(id) }));

export function isMinimax(slug: string | null | undefined, baseUrl: string): boolean {
  return slug === "minimax" || slug === "minimax-cn" || slug === "minimax-int" || baseUrl.toLowerCase().includes("minimax");
}

/** A fixed model list for coding-plan URLs and LongCat, tested before any request. */
export function fixedModelList(slug: string | null | undefined, baseUrl: string): ModelEntry[] | null {
  const url = baseUrl.toLowerCase();
  if ((slug === "volcengine" || url.includes("volces.com")) && url.includes("/api/coding")) return entries(VOLC_CODING);
  if ((slug === "dashscope" || slug === "dashscope-intl" || url.includes("dashscope")) && url.includes("coding")) return entries(DASHSCOPE_CODING);
  if ((slug === "qianfan" || url.includes("qianfan.baidubce.com")) && url.includes("coding")) return entries(QIANFAN_CODING);
  if (slug === "longcat" || url.includes("longcat.chat")) return entries(LONGCAT);
  return null;
}

/** The list a dialog offers as soon as the provider (or coding plan) is chosen, without any request. */
export function offeredModelList(slug: string | null | undefined, baseUrl: string): ModelEntry[] | null {
  return fixedModelList(slug, baseUrl) ?? (isMinimax(slug, baseUrl) ? entries(MINIMAX_MODELS) : null);
}

/** A model list from any of the answers' shapes: a list, {models}, {data}; strings or entries. */
export function parseModelList(value: unknown): ModelEntry[] {
  let v = value;
  if (typeof v === "string") v = JSON.parse(v);
  if (v && !Array.isArray(v) && typeof v === "object") {
    const o = v as Record<string, unknown>;
    if (typeof o.error === "string" && o.error) throw new Error(o.error);
    v = Array.isArray(o.models) ? o.models : Array.isArray(o.data) ? o.data : [];
  }
  if (!Array.isArray(v)) return [];
  const out: ModelEntry[] = [];
  for (const item of v) {
    if (typeof item === "string") {
      if (item.trim()) out.push({ id: item.trim(), name: item.trim(), capabilities: guessCapabilities(item.trim()) });
      continue;
    }
    if (!item || typeof item !== "object") continue;
    const o = item as Record<string, unknown>;
    const id = typeof o.id === "string" ? o.id.trim() : "";
    if (!id) continue;
    const guessed = guessCapabilities(id);
    const caps = { ...guessed };
    if (o.capabilities && typeof o.capabilities === "object" && !Array.isArray(o.capabilities)) {
      for (const c of CAPABILITIES) {
        const b = (o.capabilities as Record<string, unknown>)[c];
        if (typeof b === "boolean") caps[c] = b;
      }
    }
    const name = typeof o.name === "string" && o.name ? o.name : typeof o.display_name === "string" && o.display_name ? o.display_name : id;
    out.push({ id, name, capabilities: caps });
  }
  return out;
}

/** The text shown for a failed model query or connection test. */
export function classifyFetchError(error: string, provider?: string | null): string {
  const low = error.toLowerCase();
  const has = (...w: string[]) => w.some((x) => low.includes(x));
  if (has("failed to fetch", "networkerror", "network error", "error sending request", "fetch failed")) {
    if (provider && has("localhost", "127.0.0.1", "0.0.0.0")) return t("llm.err.localDown", { provider });
    return t("llm.err.network");
  }
  if (has("401", "unauthorized", "invalid api key", "invalid_api_key", "authentication")) return t("llm.err.auth");
  if (has("403", "forbidden", "permission")) return t("llm.err.forbidden");
  if (has("404", "not found")) return t("llm.err.noList");
  if (has("timeout", "aborterror", "timed out", "deadline")) return t("llm.err.timeout");
  const detail = error.length > 120 ? `${error.slice(0, 120)}…` : error;
  return t("llm.err.other", { detail });
}

export function errText(e: unknown): string {
  if (e instanceof Error) return e.message || e.name;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/** What the model queries need from the page. */
export interface DiscoveryDeps {
  shouldUseHttpApi: boolean;
  httpApiBase: string;
  venvDir: string;
  invoke: Invoke;
  /** A backend request by path, answered whatever its status (the page's `BackendApi.raw`). */
  request(path: string, init: RequestInit & { timeoutMs?: number }): Promise<Response>;
  proxyFetch(url: string, o: { method: string; headers: Record<string, string>; timeoutSecs: number }): Promise<{ status: number; body: string }>;
  warn(message: string): void;
}

async function getJson(deps: DiscoveryDeps, path: string, init: RequestInit & { timeoutMs?: number }): Promise<unknown> {
  const resp = await deps.request(path, init);
  if (!resp.ok) throw new Error(`HTTP ${resp.status}: ${(await resp.text().catch(() => "")).slice(0, 200)}`);
  return resp.json();
}

/** The provider list: backend, else the bridge, else the built-in table; completed and ordered. */
export async function loadProviders(deps: DiscoveryDeps): Promise<Provider[]> {
  let fetched: unknown = null;
  try {
    if (deps.shouldUseHttpApi) {
      const body = await getJson(deps, "/api/config/providers", { method: "GET", timeoutMs: 5000 });
      fetched = Array.isArray(body) ? body : (body as { providers?: unknown })?.providers;
    } else {
      const text = await deps.invoke("brivok_list_providers", { venvDir: deps.venvDir });
      fetched = typeof text === "string" ? JSON.parse(text) : text;
      if (fetched && !Array.isArray(fetched)) fetched = (fetched as { providers?: unknown }).providers;
    }
  } catch (e) {
    deps.warn(`provider list unavailable: ${errText(e)}`);
  }
  return mergeProviders(fetched);
}

/** The backend could not be asked (browser or program transport failure, time-out): another route may answer. */
const noAnswer = (e: unknown) => !(e instanceof BackendAnswered) && isTransportFailure(e);

/** The backend answered with an error: its text is the result, no other route is tried. */
class BackendAnswered extends Error {}

/** Direct request to the provider's model list through the program. */
export async function directModelQuery(deps: DiscoveryDeps, apiType: string, baseUrl: string, slug: string | null, key: string): Promise<ModelEntry[]> {
  const base = baseUrl.trim().replace(/\/+$/, "");
  const fixed = fixedModelList(slug, base);
  if (fixed) return fixed;
  if (isMinimax(slug, base)) return entries(MINIMAX_MODELS);
  const anthropic = apiType === "anthropic";
  const url = anthropic ? (base.endsWith("/v1") ? `${base}/models` : `${base}/v1/models`) : `${base}/models`;
  const headers: Record<string, string> = anthropic
    ? { "x-api-key": key, Authorization: `Bearer ${key}`, "anthropic-version": "2023-06-01" }
    : { Authorization: `Bearer ${key}` };
  const resp = await deps.proxyFetch(url, { method: "GET", headers, timeoutSecs: 30 });
  if (resp.status >= 400) throw new Error(`${anthropic ? "Anthropic API" : "API"} ${resp.status}: ${resp.body.slice(0, 200)}`);
  const body = JSON.parse(resp.body) as { data?: unknown };
  const data = Array.isArray(body?.data) ? body.data : [];
  const out: ModelEntry[] = [];
  for (const item of data) {
    const o = (item ?? {}) as Record<string, unknown>;
    const id = typeof o.id === "string" ? o.id.trim() : "";
    if (!id) continue;
    const name = anthropic && typeof o.display_name === "string" && o.display_name ? o.display_name : id;
    out.push({ id, name, capabilities: guessCapabilities(id) });
  }
  if (!anthropic) out.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return out;
}

async function backendListModels(deps: DiscoveryDeps, apiType: string, baseUrl: string, slug: string | null, key: string): Promise<ModelEntry[]> {
  const resp = await deps.request("/api/config/list-models", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ api_type: apiType, base_url: baseUrl, provider_slug: slug || null, api_key: key }),
    timeoutMs: 30000,
  });
  const text = await resp.text();
  let body: unknown = null;
  try {
    body = JSON.parse(text);
  } catch {
    /* not JSON */
  }
  if (!resp.ok) throw new BackendAnswered((body as { error?: string; detail?: string })?.error || (body as { detail?: string })?.detail || `HTTP ${resp.status}: ${text.slice(0, 200)}`);
  return parseModelList(body);
}

/** Models of a provider: backend, then the bridge command, then the direct request. */
export async function fetchModelListUnified(deps: DiscoveryDeps, apiType: string, baseUrl: string, slug: string | null, key: string): Promise<ModelEntry[]> {
  if (deps.shouldUseHttpApi) {
    try {
      return await backendListModels(deps, apiType, baseUrl, slug, key);
    } catch (e) {
      if (!noAnswer(e)) throw e;
      deps.warn(`model list over HTTP failed, trying the bridge: ${errText(e)}`);
    }
  }
  try {
    // The key travels only as a command argument; the program hands it to the bridge in its environment.
    const text = await deps.invoke("brivok_list_models", { venvDir: deps.venvDir, apiType, baseUrl, providerSlug: slug || null, apiKey: key });
    return parseModelList(text);
  } catch (e) {
    deps.warn(`model list through the bridge failed, trying a direct request: ${errText(e)}`);
  }
  return directModelQuery(deps, apiType, baseUrl, slug, key);
}

export type TestResult = { ok: true; latencyMs: number; modelCount: number } | { ok: false; latencyMs: number; error: string };

/** Connection test: the backend while reachable (direct request on network failures), else the direct request. */
export async function testConnection(
  deps: DiscoveryDeps, apiType: string, baseUrl: string, key: string, slug: string | null, now: () => number = Date.now, providerName: string | null = slug,
): Promise<TestResult> {
  const start = now();
  try {
    let models: ModelEntry[];
    if (deps.shouldUseHttpApi) {
      try {
        models = await backendListModels(deps, apiType, baseUrl, slug, key);
      } catch (e) {
        if (!noAnswer(e)) throw e;
        models = await directModelQuery(deps, apiType, baseUrl, slug, key);
      }
    } else {
      models = await directModelQuery(deps, apiType, baseUrl, slug, key);
    }
    return { ok: true, latencyMs: now() - start, modelCount: models.length };
  } catch (e) {
    return { ok: false, latencyMs: now() - start, error: classifyFetchError(errText(e), providerName) };
  }
}

export function testResultLine(r: TestResult): string {
  return r.ok
    ? t("llm.testOk", { ms: r.latencyMs, count: r.modelCount ?? 0 })
    : t("llm.testFailed", { error: r.error ?? "", ms: r.latencyMs });
}

// The endpoint file `data/llm_endpoints.json`: its records, reading with each list's defaults, and the
// strict reading a rewrite starts from.
import { t } from "../../i18n";
import { errText } from "./providers";

export const ENDPOINTS_FILE = "data/llm_endpoints.json";
export type ListName = "endpoints" | "compiler_endpoints" | "stt_endpoints";
export const LIST_NAMES: ListName[] = ["endpoints", "compiler_endpoints", "stt_endpoints"];

export interface PricingTier {
  max_input: number;
  input_price: number;
  output_price: number;
}

export interface EndpointRecord {
  name: string;
  provider: string;
  api_type: string;
  base_url: string;
  api_key_env: string;
  model: string;
  priority: number;
  max_tokens: number;
  context_window: number;
  timeout: number;
  rpm_limit: number;
  capabilities: string[];
  note: string | null;
  pricing_tiers?: PricingTier[];
  extra_params?: Record<string, unknown>;
  enabled: boolean;
}

const DEFAULTS: Record<ListName, { api_type: string; priority: number; max_tokens: number; context_window: number; timeout: number; capabilities: string[] }> = {
  endpoints: { api_type: "", priority: 999, max_tokens: 0, context_window: 200000, timeout: 180, capabilities: [] },
  compiler_endpoints: { api_type: "openai", priority: 1, max_tokens: 2048, context_window: 200000, timeout: 30, capabilities: ["text"] },
  stt_endpoints: { api_type: "openai", priority: 1, max_tokens: 0, context_window: 0, timeout: 60, capabilities: ["text"] },
};

const str = (v: unknown, d = "") => (typeof v === "string" ? v : d);
const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);

/** One list of the file, normalised with the list's defaults and sorted by priority; nameless entries dropped. */
export function normaliseList(raw: unknown, list: ListName): EndpointRecord[] {
  if (!Array.isArray(raw)) return [];
  const d = DEFAULTS[list];
  const out: EndpointRecord[] = [];
  for (const e of raw) {
    if (!e || typeof e !== "object") continue;
    const o = e as Record<string, unknown>;
    const name = str(o.name).slice(0, 64);
    if (!name) continue;
    const rec: EndpointRecord = {
      name,
      provider: str(o.provider) || "custom",
      api_type: str(o.api_type, d.api_type) || d.api_type,
      base_url: str(o.base_url),
      api_key_env: str(o.api_key_env),
      model: str(o.model),
      priority: num(o.priority, d.priority),
      max_tokens: num(o.max_tokens, d.max_tokens),
      context_window: num(o.context_window, d.context_window),
      timeout: num(o.timeout, d.timeout),
      rpm_limit: num(o.rpm_limit, 0),
      capabilities: Array.isArray(o.capabilities) ? o.capabilities.filter((c): c is string => typeof c === "string") : [...d.capabilities],
      note: typeof o.note === "string" ? o.note : null,
      enabled: o.enabled !== false,
    };
    if (list === "endpoints" && Array.isArray(o.pricing_tiers) && o.pricing_tiers.length) rec.pricing_tiers = o.pricing_tiers as PricingTier[];
    if (o.extra_params && typeof o.extra_params === "object") rec.extra_params = o.extra_params as Record<string, unknown>;
    out.push(rec);
  }
  return out.sort((a, b) => a.priority - b.priority);
}

export interface EndpointLists {
  endpoints: EndpointRecord[];
  compiler_endpoints: EndpointRecord[];
  stt_endpoints: EndpointRecord[];
}

export const EMPTY_LISTS: EndpointLists = { endpoints: [], compiler_endpoints: [], stt_endpoints: [] };

/** The three lists of the file's text (empty text reads as no endpoints); a broken file throws. */
export function parseEndpointsFile(content: string): EndpointLists {
  const parsed = JSON.parse(content.trim() ? content : '{"endpoints": []}') as Record<string, unknown>;
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error("invalid endpoint file");
  return {
    endpoints: normaliseList(parsed.endpoints, "endpoints"),
    compiler_endpoints: normaliseList(parsed.compiler_endpoints, "compiler_endpoints"),
    stt_endpoints: normaliseList(parsed.stt_endpoints, "stt_endpoints"),
  };
}

/** The file's object for a rewrite: empty text is {}, text that is not a JSON object is an error (never overwritten). */
export function strictFileObject(content: string): Record<string, unknown> {
  if (!content.trim()) return {};
  let v: unknown;
  try {
    v = JSON.parse(content);
  } catch (e) {
    throw new Error(`${ENDPOINTS_FILE} is not valid JSON: ${errText(e)}`);
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new Error(`${ENDPOINTS_FILE} is not a JSON object`);
  return v as Record<string, unknown>;
}

/** The whole file of a GET /api/config/endpoints answer (`raw`); an answer with only the lists is no whole file. */
export function wholeFileText(answer: Record<string, unknown>): string {
  const raw = answer.raw;
  if (typeof raw === "string") return raw;
  if (raw && typeof raw === "object" && !Array.isArray(raw)) return JSON.stringify(raw);
  throw new Error(t("llm.partialAnswer"));
}

// The endpoint dialogs' rules: default names, checks, advanced fields and the record a dialog saves.
import { t } from "../../i18n";
import { BUILTIN_PROVIDERS, isLocalProvider, type Provider } from "./providers";
import type { EndpointRecord, PricingTier } from "./endpointFile";

export function cut64(s: string): string {
  return s.slice(0, 64);
}

/** "{slug}-{model}" with path separators turned into "-", or "{slug}-primary"; at most 64 characters. */
export function defaultEndpointName(slug: string, model: string, prefix = ""): string {
  const m = model.trim().replace(/[/\\]+/g, "-");
  return cut64(`${prefix}${slug}-${m || "primary"}`);
}

export function nextPriority(main: EndpointRecord[]): number {
  return main.length ? Math.max(...main.map((e) => e.priority)) + 1 : 1;
}

export function isValidBaseUrl(url: string): boolean {
  return /^https?:\/\//i.test(url.trim());
}

export function isLocalSlug(providers: Provider[], slug: string): boolean {
  const p = providers.find((x) => x.slug === slug) ?? BUILTIN_PROVIDERS.find((x) => x.slug === slug);
  return isLocalProvider(p);
}

export interface MainForm {
  workspaceOk: boolean;
  model: string;
  baseUrl: string;
  key: string;
  local: boolean;
}

/** The first failing check of the add dialog, or null. */
export function validateNewMain(f: MainForm): string | null {
  if (!f.workspaceOk) return t("llm.v.workspace");
  if (!f.model.trim()) return t("llm.v.model");
  if (!f.baseUrl.trim()) return t("llm.v.baseUrl");
  if (!isValidBaseUrl(f.baseUrl)) return t("llm.v.baseUrlScheme");
  if (!f.local && !f.key.trim()) return t("llm.v.key");
  return null;
}

/** The first failing check of the edit dialog, or null. */
export function validateEditMain(f: { workspaceOk: boolean; name: string; model: string; baseUrl: string }): string | null {
  if (!f.workspaceOk) return t("llm.v.workspace");
  if (!f.name.trim()) return t("llm.v.name");
  if (!f.model.trim()) return t("llm.v.modelEmpty");
  if (!f.baseUrl.trim()) return t("llm.v.baseUrl");
  if (!isValidBaseUrl(f.baseUrl)) return t("llm.v.baseUrlScheme");
  return null;
}

/** Compiler and STT dialog checks. */
export function validateAux(kind: "compiler" | "stt", f: MainForm): string | null {
  if (!f.workspaceOk) return t("llm.v.workspace");
  if (!f.model.trim()) return t(`llm.v.auxModel.${kind}`);
  if (!f.baseUrl.trim()) return t(`llm.v.auxBaseUrl.${kind}`);
  if (!isValidBaseUrl(f.baseUrl)) return t(`llm.v.auxScheme.${kind}`);
  if (!f.local && !f.key.trim()) return t(`llm.v.auxKey.${kind}`);
  return null;
}

/** The names listed after "missing: " while the add button is disabled. */
export function missingFields(f: MainForm): string[] {
  const out: string[] = [];
  if (!f.baseUrl.trim()) out.push("Base URL");
  if (!f.local && !f.key.trim()) out.push("API Key");
  if (!f.model.trim()) out.push(t("llm.v.missingModel"));
  if (!f.workspaceOk) out.push(t("llm.v.missingWorkspace"));
  return out;
}

/** Context window in thousands as typed → tokens, and whether the short-window warning shows. */
export function contextWindowTokens(thousands: number): number {
  return Math.round((Number.isFinite(thousands) ? thousands : 0) * 1000);
}
export function shortContextWarning(tokens: number): boolean {
  return tokens > 0 && tokens < 60000;
}
export function parseTimeout(text: string): number {
  const n = Number(text);
  return Number.isFinite(n) && n >= 10 ? Math.floor(n) : 180;
}
export function positiveIntOr1(v: number): number {
  return Number.isInteger(v) && v > 0 ? v : 1;
}

export interface RecordInput {
  name: string;
  slug: string;
  apiType: string;
  baseUrl: string;
  model: string;
  priority: number;
  maxTokens: number;
  contextWindow: number;
  timeout: number;
  rpmLimit: number;
  capabilities: string[];
}

/** The record the add dialog saves. */
export function buildMainRecord(i: RecordInput): Partial<EndpointRecord> & { name: string } {
  const slug = i.slug || "custom";
  const rec: Partial<EndpointRecord> & { name: string } = {
    name: cut64(i.name.trim() || `${slug}-${i.model.trim()}`),
    provider: slug,
    api_type: i.apiType,
    base_url: i.baseUrl.trim(),
    model: i.model.trim(),
    priority: positiveIntOr1(i.priority),
    max_tokens: Math.max(0, i.maxTokens),
    context_window: i.contextWindow,
    timeout: i.timeout,
    rpm_limit: Math.max(0, i.rpmLimit),
    capabilities: i.capabilities.length ? i.capabilities : ["text"],
  };
  if (slug === "dashscope" && rec.capabilities!.includes("thinking")) rec.extra_params = { enable_thinking: true };
  return rec;
}

/** Pricing rows kept on save: those with a price above 0; undefined when none. */
export function keptPricingTiers(rows: PricingTier[]): PricingTier[] | undefined {
  const kept = rows.filter((r) => r.input_price > 0 || r.output_price > 0);
  return kept.length ? kept : undefined;
}

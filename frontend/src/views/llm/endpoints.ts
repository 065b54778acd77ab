// The endpoint file `data/llm_endpoints.json`: reading with defaults, validation, key variables, saving and ordering.
import { t } from "../../i18n";
import { BUILTIN_PROVIDERS, errText, isLocalProvider, type Provider } from "./providers";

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

function usedKeyVars(file: Record<string, unknown>): Set<string> {
  const used = new Set<string>();
  for (const l of LIST_NAMES) {
    const arr = file[l];
    if (!Array.isArray(arr)) continue;
    for (const e of arr) {
      const v = (e as { api_key_env?: unknown })?.api_key_env;
      if (typeof v === "string" && v) used.add(v);
    }
  }
  return used;
}

/** A `.env` variable no endpoint of the three lists uses: "{PROVIDER}_API_KEY", then "_2".."_99", then random. */
export function newKeyVarName(file: Record<string, unknown>, slug: string, random: () => string = randomSuffix): string {
  const base = `${(slug || "custom").toUpperCase().replace(/-/g, "_")}_API_KEY`;
  const used = usedKeyVars(file);
  if (!used.has(base)) return base;
  for (let i = 2; i <= 99; i++) if (!used.has(`${base}_${i}`)) return `${base}_${i}`;
  return `${base}_${random()}`;
}

function randomSuffix(): string {
  const chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => chars[b % chars.length]).join("");
}

/** What the page needs to read and write the workspace and its `.env`. */
export interface FileDeps {
  readWorkspaceFile(path: string): Promise<string>;
  writeWorkspaceFile(path: string, text: string): Promise<void>;
  /** Writes one `.env` entry of the current workspace (desktop only; absent elsewhere). */
  updateEnv?: (key: string, value: string) => Promise<void>;
  setDraftKey(key: string, value: string): void;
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

/** A missing or unreadable file starts empty; a present but broken one stops the save. */
async function readFileObject(deps: FileDeps): Promise<Record<string, unknown>> {
  let content: string;
  try {
    content = await deps.readWorkspaceFile(ENDPOINTS_FILE);
  } catch {
    return {};
  }
  return strictFileObject(content);
}

const pretty = (o: unknown) => JSON.stringify(o, null, 2);

/** Thrown when a new or renamed endpoint would take the name of another one in its list. */
export class NameTakenError extends Error {
  constructor(readonly endpointName: string) {
    super(t("llm.nameTaken", { name: endpointName }));
  }
}

const listOf = (file: Record<string, unknown>, list: ListName): Record<string, unknown>[] =>
  Array.isArray(file[list]) ? [...(file[list] as Record<string, unknown>[])] : [];

/** The names a list of the file holds. */
export function namesIn(file: Record<string, unknown>, list: ListName): string[] {
  return listOf(file, list)
    .map((e) => (e && typeof e.name === "string" ? e.name : ""))
    .filter((n) => n);
}

/** `name` when no entry has it, else "{name}-2" … "{name}-99" (cut so the suffix fits 64), else a random suffix. */
export function freeEndpointName(taken: string[], name: string, random: () => string = randomSuffix): string {
  const used = new Set(taken);
  if (!used.has(name)) return name;
  const suffixed = (s: string) => `${name.slice(0, 64 - s.length - 1)}-${s}`;
  for (let i = 2; i <= 99; i++) if (!used.has(suffixed(String(i)))) return suffixed(String(i));
  return suffixed(random().toLowerCase());
}

/**
 * The file with a new record appended. A new endpoint never takes over another's entry or key: a taken
 * name is refused, and a key gets a variable no endpoint uses yet.
 */
export function addRecord(
  file: Record<string, unknown>,
  record: Partial<EndpointRecord> & { name: string },
  list: ListName,
  hasKey: boolean,
  random?: () => string,
): { file: Record<string, unknown>; keyVar: string } {
  const arr = listOf(file, list);
  if (namesIn(file, list).includes(record.name)) throw new NameTakenError(record.name);
  const used = usedKeyVars(file);
  let keyVar = record.api_key_env && !used.has(record.api_key_env) ? record.api_key_env : "";
  if (hasKey && !keyVar) keyVar = newKeyVarName(file, record.provider || "custom", random);
  arr.push({ ...record, api_key_env: keyVar });
  return { file: { ...file, [list]: arr }, keyVar };
}

/** Keys of an entry that the edit dialog shows: a record without them clears them. */
function withoutEditorKeys(entry: Record<string, unknown>): Record<string, unknown> {
  const out = { ...entry };
  delete out.pricing_tiers;
  if (out.extra_params && typeof out.extra_params === "object" && !Array.isArray(out.extra_params)) {
    const extra = { ...(out.extra_params as Record<string, unknown>) };
    delete extra.enable_thinking;
    if (Object.keys(extra).length) out.extra_params = extra;
    else delete out.extra_params;
  } else delete out.extra_params;
  return out;
}

/**
 * The file with the entry `original` replaced in place by the edited record (renamed when its name
 * differs). What the dialog shows wins, also where the record omits a key (pricing tiers, DashScope's
 * thinking switch); keys the editor never shows stay. A new name held by another entry is refused.
 */
export function replaceRecord(
  file: Record<string, unknown>,
  record: Partial<EndpointRecord> & { name: string },
  list: ListName,
  original: string,
  hasKey: boolean,
  random?: () => string,
): { file: Record<string, unknown>; keyVar: string } {
  const arr = listOf(file, list);
  const idx = arr.findIndex((e) => e && e.name === original);
  if (idx < 0) return addRecord(file, record, list, hasKey, random);
  if (record.name !== original && namesIn(file, list).includes(record.name)) throw new NameTakenError(record.name);
  const existing = arr[idx];
  const existingVar = typeof existing.api_key_env === "string" ? existing.api_key_env : "";
  let keyVar = existingVar || record.api_key_env || "";
  if (hasKey && !keyVar) keyVar = newKeyVarName(file, record.provider || "custom", random);
  const kept = withoutEditorKeys(existing);
  const next: Record<string, unknown> = { ...kept, ...record, api_key_env: keyVar };
  if (record.extra_params && kept.extra_params) next.extra_params = { ...(kept.extra_params as Record<string, unknown>), ...record.extra_params };
  arr[idx] = next;
  return { file: { ...file, [list]: arr }, keyVar };
}

async function writeSaved(deps: FileDeps, next: Record<string, unknown>, keyVar: string, key: string | null): Promise<void> {
  if (key && keyVar) {
    if (deps.updateEnv) await deps.updateEnv(keyVar, key);
    deps.setDraftKey(keyVar, key);
  }
  await deps.writeWorkspaceFile(ENDPOINTS_FILE, pretty(next));
}

/**
 * Saves a record into the workspace file in one write: a new one (`original` absent) is appended, an
 * edited one replaces the entry it was opened from. The key goes only to `.env` and the draft.
 */
export async function localSave(
  deps: FileDeps,
  record: Partial<EndpointRecord> & { name: string },
  key: string | null,
  list: ListName,
  original?: string,
): Promise<string> {
  const file = await readFileObject(deps);
  const { file: next, keyVar } =
    original === undefined ? addRecord(file, record, list, !!key) : replaceRecord(file, record, list, original, !!key);
  await writeSaved(deps, next, keyVar, key);
  return keyVar;
}

/** How the dialog saves: a new endpoint (whose name may still be the automatic one) or an edit of one. */
export type SaveMode = { kind: "add"; autoName: boolean } | { kind: "edit"; original: string };

export interface SaveDeps extends FileDeps {
  /** The backend's save-endpoint and delete while it answers; null writes the workspace file. */
  backend: {
    save(record: Partial<EndpointRecord> & { name: string }, key: string | null, list: ListName): Promise<string>;
    remove(name: string, list: ListName): Promise<void>;
  } | null;
  /** The names the page last listed, for when the file cannot be read now. */
  knownNames?: string[];
}

/**
 * The dialog's save. A new endpoint with the automatic name gets a free one; a typed name, or a rename,
 * onto another endpoint's name is refused. Locally it is one write of the file; through the backend the
 * edited record is saved before the old name is deleted, so a failed save loses nothing.
 */
export async function saveEndpoint(
  deps: SaveDeps,
  record: Partial<EndpointRecord> & { name: string },
  key: string | null,
  list: ListName,
  mode: SaveMode,
  random?: () => string,
): Promise<{ name: string; keyVar: string }> {
  const rec = { ...record };
  if (!deps.backend) {
    const file = await readFileObject(deps);
    if (mode.kind === "add" && mode.autoName) rec.name = freeEndpointName(namesIn(file, list), rec.name, random);
    const { file: next, keyVar } =
      mode.kind === "add" ? addRecord(file, rec, list, !!key, random) : replaceRecord(file, rec, list, mode.original, !!key, random);
    await writeSaved(deps, next, keyVar, key);
    return { name: rec.name, keyVar };
  }
  let file: Record<string, unknown> | null = null;
  try {
    file = strictFileObject(await deps.readWorkspaceFile(ENDPOINTS_FILE));
  } catch {
    file = null;
  }
  const names = file ? namesIn(file, list) : (deps.knownNames ?? []);
  if (mode.kind === "add") {
    if (mode.autoName) rec.name = freeEndpointName(names, rec.name, random);
    if (names.includes(rec.name)) throw new NameTakenError(rec.name);
    if (key && file && !rec.api_key_env) rec.api_key_env = newKeyVarName(file, rec.provider || "custom", random);
  } else if (rec.name !== mode.original && names.includes(rec.name)) throw new NameTakenError(rec.name);
  const keyVar = await deps.backend.save(rec, key, list);
  if (key && keyVar) deps.setDraftKey(keyVar, key);
  if (mode.kind === "edit" && rec.name !== mode.original) await deps.backend.remove(mode.original, list);
  return { name: rec.name, keyVar };
}

/** The file without the entry of that name in the list. */
export function removeEntry(file: Record<string, unknown>, name: string, list: ListName): Record<string, unknown> {
  const arr = Array.isArray(file[list]) ? (file[list] as Record<string, unknown>[]) : [];
  return { ...file, [list]: arr.filter((e) => !(e && e.name === name)) };
}

export async function localRemove(deps: FileDeps, name: string, list: ListName): Promise<void> {
  const file = await readFileObject(deps);
  await deps.writeWorkspaceFile(ENDPOINTS_FILE, pretty(removeEntry(file, name, list)));
}

/** Named entries first with priorities 1, 2, ...; the rest follow in file order with the next numbers. */
export function reorderFile(file: Record<string, unknown>, order: string[]): Record<string, unknown> {
  const arr = Array.isArray(file.endpoints) ? (file.endpoints as Record<string, unknown>[]) : [];
  const named: Record<string, unknown>[] = [];
  for (const n of order) {
    const e = arr.find((x) => x && x.name === n);
    if (e && !named.includes(e)) named.push(e);
  }
  const rest = arr.filter((e) => !named.includes(e));
  const list = [...named, ...rest].map((e, i) => ({ ...e, priority: i + 1 }));
  return { ...file, endpoints: list, settings: file.settings && typeof file.settings === "object" ? file.settings : {} };
}

/** The order that puts one endpoint first and keeps the others. */
export function primaryOrder(names: string[], first: string): string[] {
  return [first, ...names.filter((n) => n !== first)];
}

export function toggleEntry(file: Record<string, unknown>, name: string, list: ListName): Record<string, unknown> {
  const arr = Array.isArray(file[list]) ? (file[list] as Record<string, unknown>[]) : [];
  return { ...file, [list]: arr.map((e) => (e && e.name === name ? { ...e, enabled: e.enabled === false } : e)) };
}

export async function saveOrder(deps: FileDeps, order: string[]): Promise<void> {
  const file = strictFileObject(await deps.readWorkspaceFile(ENDPOINTS_FILE));
  await deps.writeWorkspaceFile(ENDPOINTS_FILE, `${pretty(reorderFile(file, order))}\n`);
}

export async function toggleEnabled(deps: FileDeps, name: string, list: ListName): Promise<void> {
  const content = await deps.readWorkspaceFile(ENDPOINTS_FILE);
  await deps.writeWorkspaceFile(ENDPOINTS_FILE, `${pretty(toggleEntry(strictFileObject(content), name, list))}\n`);
}

/** A request that never reached the backend (nothing answered). */
export class BackendUnreachable extends Error {}

/** The fetch function whose network failures are `BackendUnreachable`. */
export function reachingFetch(fetchFn: (url: string, init: RequestInit) => Promise<Response>) {
  return (url: string, init: RequestInit) =>
    fetchFn(url, init).catch((e: unknown) => {
      throw new BackendUnreachable(errText(e));
    });
}

/**
 * A change through the backend while it is in use, else in the workspace file. When the backend
 * does not answer and `fallback` allows it (the program's own local backend, not a remote server),
 * the change goes to the workspace file instead; an answer from the backend (a refusal) stands.
 */
export async function viaBackendOrFile(http: boolean, fallback: boolean, backend: () => Promise<void>, file: () => Promise<void>): Promise<void> {
  if (!http) return file();
  try {
    await backend();
  } catch (e) {
    if (!(fallback && e instanceof BackendUnreachable)) throw e;
    await file();
  }
}

/** Backend save of a record; answers the key variable the backend chose (or ""). */
export async function backendSave(
  fetchFn: (url: string, init: RequestInit) => Promise<Response>,
  base: string,
  record: Partial<EndpointRecord> & { name: string },
  key: string | null,
  list: ListName,
  conflictText: string,
): Promise<string> {
  const resp = await fetchFn(`${base}/api/config/save-endpoint`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ endpoint: record, api_key: key || null, endpoint_type: list }),
  });
  let body: { status?: string; error?: string; endpoint?: { api_key_env?: string } } = {};
  try {
    body = await resp.json();
  } catch {
    /* no JSON */
  }
  if (body.status === "conflict") throw new Error(body.error || conflictText);
  if (body.status === "error" || !resp.ok) throw new Error(body.error || t("llm.saveFailed"));
  return body.endpoint?.api_key_env ?? "";
}

export async function backendDelete(fetchFn: (url: string, init: RequestInit) => Promise<Response>, base: string, name: string, list: ListName): Promise<void> {
  const resp = await fetchFn(`${base}/api/config/endpoint/${encodeURIComponent(name)}?endpoint_type=${list}`, { method: "DELETE" });
  if (!resp.ok) throw new Error(`HTTP ${resp.status}: ${errText(await resp.text().catch(() => ""))}`);
}

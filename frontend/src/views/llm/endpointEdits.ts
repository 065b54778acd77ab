// Changes of the endpoint file's object, each answering the whole new object: add, edit, remove,
// reorder and enable/disable, with free names and key variables. They never touch storage.
import { t } from "../../i18n";
import { LIST_NAMES, type EndpointRecord, type ListName } from "./endpointFile";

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

/** The file without the entry of that name in the list. */
export function removeEntry(file: Record<string, unknown>, name: string, list: ListName): Record<string, unknown> {
  const arr = Array.isArray(file[list]) ? (file[list] as Record<string, unknown>[]) : [];
  return { ...file, [list]: arr.filter((e) => !(e && e.name === name)) };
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

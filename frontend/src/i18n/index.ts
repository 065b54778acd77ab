// Page texts: two tables (zh, the default and fallback, and en) addressed by
// "group.name"; the language follows the browser's language list. Each table
// is a chunk of its own: the page loads the detected language's before its
// first render (the host page usually starts it before the main script, see
// tablePicker.ts) and the other one only when it is chosen.
import { useSyncExternalStore } from "react";
import { detectLanguage } from "./detect";
import type { TextKey, TextParams } from "./keys";

export { detectLanguage } from "./detect";
export type { TextKey, TextParams } from "./keys";

export type Lang = "zh" | "en";
type Tree = { [k: string]: string | Tree | undefined };
type TableModule = { base: unknown; groups: Record<string, unknown> };

// Each view's texts live in groups/<group>.ts, exporting `zh` and `en`; they are
// found by the table modules without a central list, so views never edit a shared table.
const LOADERS: Record<Lang, () => Promise<TableModule>> = {
  zh: () => import("./table-zh"),
  en: () => import("./table-en"),
};
const TABLES: Partial<Record<Lang, Tree>> = {};
const loading: Partial<Record<Lang, Promise<void>>> = {};

function buildTable(mod: TableModule): Tree {
  const table: Tree = { ...(mod.base as Tree) };
  for (const [file, group] of Object.entries(mod.groups)) {
    const name = file.replace(/^.*\/([^/]+)\.ts(\?.*)?$/, "$1");
    if (name in table) throw new Error(`text group "${name}" is defined twice`);
    if (group) table[name] = group as Tree;
  }
  return table;
}

/** A table module the host page ran before this one (it leaves itself on the global object). */
function takeOffered(lang: Lang): boolean {
  const offered = (globalThis as { __BRIVOK_TEXTS__?: Partial<Record<Lang, TableModule>> }).__BRIVOK_TEXTS__;
  const mod = offered?.[lang];
  if (mod && !TABLES[lang]) TABLES[lang] = buildTable(mod);
  return TABLES[lang] !== undefined;
}

/** True when the language's table is there, so texts can be read at once. */
export function hasLanguage(lang: Lang): boolean {
  return takeOffered(lang);
}

/** Loads a language's table once; later calls share the first load. */
export function loadLanguage(lang: Lang): Promise<void> {
  if (takeOffered(lang)) return Promise.resolve();
  loading[lang] ??= LOADERS[lang]().then(
    (mod) => {
      TABLES[lang] ??= buildTable(mod);
    },
    (e: unknown) => {
      delete loading[lang];
      throw e;
    },
  );
  return loading[lang]!;
}

function browserLanguages(): string[] {
  try {
    const n = (globalThis as { navigator?: Navigator }).navigator;
    if (!n) return [];
    if (n.languages && n.languages.length) return [...n.languages];
    return n.language ? [n.language] : [];
  } catch {
    return [];
  }
}

let current: Lang = detectLanguage(browserLanguages());
const listeners = new Set<() => void>();
/** Settles when the detected language's table is there (the boot renders after it). */
export const languageReady: Promise<void> = loadLanguage(current);
/** The detected language's table was there when this module ran: the boot renders at once. */
export const languageReadyNow = (): boolean => hasLanguage(current);

export function getLanguage(): Lang {
  return current;
}

/** The document's language attribute follows the page's language (the host page says "zh-CN"). */
function markDocument(lang: Lang): void {
  try {
    document.documentElement.setAttribute("lang", lang === "zh" ? "zh-CN" : "en");
  } catch {
    /* no document */
  }
}
markDocument(current);

let wanted: Lang = current;

/** Changes the running page's language only; the next start detects again. The
 * texts change once the language's table is there (at once when it already is);
 * of quick successive choices the last one wins. */
export function setLanguage(lang: Lang): Promise<void> {
  wanted = lang;
  const apply = () => {
    if (wanted !== lang || lang === current) return;
    current = lang;
    markDocument(lang);
    listeners.forEach((l) => l());
  };
  if (hasLanguage(lang)) {
    apply();
    return Promise.resolve();
  }
  return loadLanguage(lang).then(apply);
}

function lookup(table: Tree | undefined, key: string): string | undefined {
  let node: string | Tree | undefined = table;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node === "string") return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

/** Placeholders "{{name}}" are inserted as they are (no HTML escaping);
 * "{{name|one|other}}" picks the first word when the value is 1, else the second. */
export function interpolate(text: string, params?: Record<string, unknown>): string {
  if (!params) return text;
  return text
    .replace(/\{\{\s*(\w+)\|([^|{}]*)\|([^|{}]*)\}\}/g, (m, name: string, one: string, other: string) =>
      name in params ? (Number(params[name]) === 1 ? one : other) : m)
    .replace(/\{\{\s*(\w+)\s*\}\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

/** The text of `key` in the given language, else in Chinese, else `fallback`, else the key (untyped: tests and tools). */
export function translate(lang: Lang, key: string, params?: Record<string, unknown>, fallback?: string): string {
  const text = lookup(TABLES[lang], key) ?? lookup(TABLES.zh, key) ?? fallback ?? key;
  return interpolate(text, params);
}

/** The text of a typed key in the current language; placeholders are filled as plain text. */
export function t(key: TextKey, params?: TextParams, fallback?: string): string {
  return translate(current, key, params, fallback);
}

/**
 * The text of a value a server sent (a type, a status) under the table group `group`: its
 * translation when the table has one, else the value itself, or "-" when there is none. Never a key.
 */
export function valueText(group: string, value: unknown): string {
  const v = typeof value === "number" && Number.isFinite(value) ? String(value) : typeof value === "string" ? value.trim() : "";
  if (!v) return "-";
  const key = `${group}.${v}`;
  return lookup(TABLES[current], key) ?? lookup(TABLES.zh, key) ?? v;
}

function subscribe(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

/** Re-renders the component when the language changes. */
export function useLanguage(): Lang {
  return useSyncExternalStore(subscribe, getLanguage, getLanguage);
}

/** Every loaded language's whole table, groups included (the table tests walk it). */
export function allTables(): Partial<Record<Lang, Tree>> {
  return TABLES;
}

export function useT(): typeof t {
  useLanguage();
  return t;
}

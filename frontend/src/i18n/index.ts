// Page texts: two tables (zh, the default and fallback, and en) addressed by
// "group.name"; the language follows the browser's language list.
import { useSyncExternalStore } from "react";
import { en } from "./en";
import { zh } from "./zh";
import type { TextKey, TextParams } from "./keys";

export type { TextKey, TextParams } from "./keys";

export type Lang = "zh" | "en";
type Tree = { [k: string]: string | Tree | undefined };
const TABLES: Record<Lang, Tree> = { zh: { ...(zh as unknown as Tree) }, en: { ...(en as unknown as Tree) } };

// Each view's texts live in groups/<group>.ts, exporting `zh` and `en`; they are
// found here without a central list, so views never edit a shared table.
const GROUPS = import.meta.glob("./groups/*.ts", { eager: true }) as Record<string, { zh?: Tree; en?: Tree }>;
for (const [file, mod] of Object.entries(GROUPS)) {
  const name = file.replace(/^.*\/([^/]+)\.ts$/, "$1");
  if (name in TABLES.zh) throw new Error(`text group "${name}" is defined twice`);
  if (mod.zh) TABLES.zh[name] = mod.zh;
  if (mod.en) TABLES.en[name] = mod.en;
}

/** The first supported language of the browser's list; "zh" when none is. */
export function detectLanguage(languages: readonly string[] | undefined): Lang {
  for (const l of languages ?? []) {
    const base = l.toLowerCase().split(/[-_]/)[0];
    if (base === "en") return "en";
    if (base === "zh") return "zh";
  }
  return "zh";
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

/** Changes the running page's language only; the next start detects again. */
export function setLanguage(lang: Lang): void {
  if (lang === current) return;
  current = lang;
  markDocument(lang);
  listeners.forEach((l) => l());
}

function lookup(table: Tree, key: string): string | undefined {
  let node: string | Tree | undefined = table;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node === "string") return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

/** Placeholders "{{name}}" are inserted as they are (no HTML escaping). */
export function interpolate(text: string, params?: Record<string, unknown>): string {
  if (!params) return text;
  return text.replace(/\{\{\s*(\w+)\s*\}\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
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

function subscribe(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

/** Re-renders the component when the language changes. */
export function useLanguage(): Lang {
  return useSyncExternalStore(subscribe, getLanguage, getLanguage);
}

/** Every language's whole table, groups included (the table tests walk it). */
export function allTables(): Record<Lang, Tree> {
  return TABLES;
}

export function useT(): typeof t {
  useLanguage();
  return t;
}

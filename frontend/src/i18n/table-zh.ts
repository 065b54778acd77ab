// The Chinese table, base and groups, loaded as one piece when it is first
// needed. Each group file is imported for its `zh` export only (the query
// makes it a module instance of its own, so its English half is left out).
// The host page may start this module before the main script (see
// vite.config.ts); it then leaves itself where i18n/index.ts finds it at once.
import { zh } from "./zh";

export const base = zh;
export const groups = import.meta.glob("./groups/*.ts", { eager: true, import: "zh", query: "?lang=zh" });
// No imports beyond the texts: this module runs on its own, before the main script.
const offered = ((globalThis as Record<string, unknown>).__BRIVOK_TEXTS__ ??= {}) as Record<string, unknown>;
offered.zh = { base, groups };

// The language rule, also run by the host page before any module (tablePicker.ts):
// self-contained, no imports and no outside names.

/** The first supported language of the browser's list; "zh" when none is. */
export function detectLanguage(languages: readonly string[] | undefined): "zh" | "en" {
  for (const l of languages ?? []) {
    const base = String(l).toLowerCase().split(/[-_]/)[0];
    if (base === "en") return "en";
    if (base === "zh") return "zh";
  }
  return "zh";
}

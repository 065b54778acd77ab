// The one `.env` reader of the page.

/**
 * Parses `.env` text as lines: each trimmed; blank lines and "#" comments skipped; the key is the
 * trimmed text before the first "=" (a line without one, or starting with it, is skipped); the value
 * is everything after it, unchanged (the program writes values unquoted, so quotes are kept as text).
 */
export function parseEnv(content: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of content.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    const key = line.slice(0, eq).trim();
    if (!key) continue;
    env[key] = line.slice(eq + 1);
  }
  return env;
}

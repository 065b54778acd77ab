// Where the backend is: the fixed loopback base and the origin rules.

/** The local backend as the page addresses it. */
export const LOCAL_BASE = "http://127.0.0.1:18901";

export type DataMode = "local" | "remote";

/** The page's own origin ("" where there is none). */
export function pageOrigin(): string {
  try {
    return globalThis.location?.origin ?? "";
  } catch {
    return "";
  }
}

/** The origin of an absolute URL, or of a relative one against `relativeTo`; null when it does not parse. */
export function originOf(url: string, relativeTo?: string): string | null {
  try {
    const u = relativeTo ? new URL(url, relativeTo) : new URL(url);
    if (u.protocol !== "http:" && u.protocol !== "https:") return null;
    return u.origin;
  } catch {
    return null;
  }
}

/** The base of the page's configuration requests for a mode (see `computeHttpApiBase`). */
export function computeHttpApiBase(mode: DataMode, apiBaseUrl: string, desktop: boolean, origin: string): string {
  if (!desktop) return apiBaseUrl || origin;
  return mode === "remote" ? apiBaseUrl : LOCAL_BASE;
}

export function computeShouldUseHttpApi(mode: DataMode, localRunning: boolean): boolean {
  return mode === "remote" || localRunning;
}

// Run-mode flags, computed once when the page loads.
type AnyWindow = Window & { __BRIVOK__?: unknown; __BRIVOK_MOBILE__?: unknown };

export function detectFlags() {
  const w = (globalThis as { window?: AnyWindow }).window;
  const isDesktop = !!w?.__BRIVOK__;
  const isMobileShell = !isDesktop && !!w?.__BRIVOK_MOBILE__;
  const isWeb = !isDesktop && !isMobileShell;
  let ua = "";
  let touch = 0;
  try {
    ua = w?.navigator?.userAgent ?? "";
    touch = w?.navigator?.maxTouchPoints ?? 0;
  } catch {
    /* no navigator */
  }
  const isMobileBrowser =
    isWeb && (/Mobile|Android|iPhone|iPod|Opera Mini|IEMobile/i.test(ua) || (/Macintosh/i.test(ua) && touch > 1));
  let isLocalWeb = false;
  try {
    const host = w?.location?.hostname ?? "";
    isLocalWeb = isWeb && ["127.0.0.1", "localhost", "::1", "[::1]"].includes(host);
  } catch {
    isLocalWeb = false;
  }
  return { isDesktop, isMobileShell, isWeb, isMobileBrowser, isLocalWeb };
}

const flags = detectFlags();
export const IS_DESKTOP = flags.isDesktop;
export const IS_MOBILE_SHELL = flags.isMobileShell;
export const IS_WEB = flags.isWeb;
export const IS_MOBILE_BROWSER = flags.isMobileBrowser;
export const IS_LOCAL_WEB = flags.isLocalWeb;

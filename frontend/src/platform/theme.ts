import { IS_DESKTOP, invoke } from "./index";

export type ThemePref = "system" | "dark" | "light";
const KEY = "brivok-theme-pref";

export function getThemePref(): ThemePref {
  try {
    const v = localStorage.getItem(KEY);
    return v === "dark" || v === "light" ? v : "system";
  } catch {
    return "system";
  }
}

function systemDark(): boolean {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

export function resolveTheme(pref: ThemePref): "dark" | "light" {
  return pref === "system" ? (systemDark() ? "dark" : "light") : pref;
}

export function applyTheme(pref: ThemePref): void {
  document.documentElement.setAttribute("data-theme", resolveTheme(pref));
  if (IS_DESKTOP) invoke("window:set_theme", { theme: pref === "system" ? null : pref }).catch(() => {});
}

export function initTheme(): void {
  applyTheme(getThemePref());
  try {
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", (e) => {
      if (getThemePref() === "system") document.documentElement.setAttribute("data-theme", e.matches ? "dark" : "light");
    });
  } catch {
    /* no media queries */
  }
}

export function setThemePref(pref: ThemePref): void {
  try {
    localStorage.setItem(KEY, pref);
  } catch {
    /* storage unavailable */
  }
  applyTheme(pref);
  window.dispatchEvent(new CustomEvent("brivok-theme-change", { detail: pref }));
}

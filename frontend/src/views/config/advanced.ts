// The advanced step's `.env` field rules and the platform hub connection.

/** The platform hub's API address used when none is typed. */
export const DEFAULT_HUB_API_URL = "https://hub.brivok.dev/api";
export const STORE_VISIBLE_KEY = "brivok_storeVisible";

export const CRON_DAILY = "0 2 * * *";
export const CRON_WEEKLY = "0 2 * * 0";

export type CronChoice = "daily" | "weekly" | "custom";

/** "0 2 * * *" is daily, "0 2 * * 0" weekly, anything else custom; unset is the daily default. */
export function cronChoice(value: string | undefined): CronChoice {
  const v = value ?? CRON_DAILY;
  return v === CRON_DAILY ? "daily" : v === CRON_WEEKLY ? "weekly" : "custom";
}

/** The number of kept backups, 1 to 100; an entry that is not a number gives 5. */
export function clampMaxBackups(text: string): string {
  const n = Number.parseInt(text.trim(), 10);
  if (!Number.isFinite(n)) return "5";
  return String(Math.min(100, Math.max(1, n)));
}

/** The kept-backups value to store when the field is left or saved; null when it needs no change. */
export function settledMaxBackups(value: string | undefined): string | null {
  if (value === undefined) return null;
  const v = clampMaxBackups(value);
  return v === value ? null : v;
}

/** The draft changes the advanced step makes before its keys are saved. */
export function advancedSaveFixes(draft: Record<string, string>): Record<string, string> {
  const max = settledMaxBackups(draft.BACKUP_MAX_BACKUPS);
  return max === null ? {} : { BACKUP_MAX_BACKUPS: max };
}

/**
 * Choosing a schedule: daily and weekly write their value; custom writes nothing (the text field
 * then edits `BACKUP_CRON`, starting from the value in force) and only shows the field.
 */
export function chooseCron(choice: CronChoice): { write: string | null; customShown: boolean } {
  if (choice === "daily") return { write: CRON_DAILY, customShown: false };
  if (choice === "weekly") return { write: CRON_WEEKLY, customShown: false };
  return { write: null, customShown: true };
}

/** `API_HOST` reads as outside access only for "0.0.0.0". */
export const apiHostOpen = (v: string | undefined) => (v ?? "").trim() === "0.0.0.0";


export interface HubDeps {
  /** The backend answers: settings go to it at once, else into the draft. */
  reachable: boolean;
  base: string;
  request(url: string, timeoutMs: number, init?: RequestInit): Promise<Response>;
  setDraftKey(key: string, value: string): void;
  setStoreVisible(on: boolean): void;
}

async function postEnv(deps: HubDeps, entries: Record<string, string>): Promise<void> {
  const r = await deps.request(`${deps.base}/api/config/env`, 10000, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ entries }),
  });
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
}

/** The hub settings the backend holds: its address and, when set, whether the stores show. Silent on failure. */
export async function loadHubSettings(deps: HubDeps): Promise<{ url?: string; visible?: boolean }> {
  if (!deps.reachable) return {};
  try {
    const r = await deps.request(`${deps.base}/api/config/env`, 5000);
    if (!r.ok) return {};
    const env = ((await r.json()) as { env?: Record<string, unknown> })?.env ?? {};
    const out: { url?: string; visible?: boolean } = {};
    if (typeof env.HUB_API_URL === "string" && env.HUB_API_URL) out.url = env.HUB_API_URL;
    if (env.HUB_ENABLED !== undefined && env.HUB_ENABLED !== null) {
      out.visible = env.HUB_ENABLED === "true" || env.HUB_ENABLED === "True";
      deps.setStoreVisible(out.visible);
    }
    return out;
  } catch {
    return {};
  }
}

/** The hub switch: the store views follow it; the backend or the draft gets `HUB_ENABLED`. */
export async function setHubEnabled(deps: HubDeps, on: boolean): Promise<void> {
  deps.setStoreVisible(on);
  const value = on ? "true" : "false";
  if (deps.reachable) await postEnv(deps, { HUB_ENABLED: value }).catch(() => {});
  else deps.setDraftKey("HUB_ENABLED", value);
}

/** Saves the hub address (the default one when empty); answers the saved address. A failed post throws. */
export async function saveHubUrl(deps: HubDeps, typed: string): Promise<string> {
  const url = typed.trim() || DEFAULT_HUB_API_URL;
  if (deps.reachable) await postEnv(deps, { HUB_API_URL: url });
  else deps.setDraftKey("HUB_API_URL", url);
  return url;
}

/** GET {address}/health within 6 s (the default address when empty, as "save" uses it): true for a success status. */
export async function testHub(deps: Pick<HubDeps, "request">, address: string): Promise<boolean> {
  const base = address.trim() || DEFAULT_HUB_API_URL;
  try {
    const r = await deps.request(`${base.replace(/\/+$/, "")}/health`, 6000);
    return r.ok;
  } catch {
    return false;
  }
}

/** Keeps the hub switch in the page storage; the navigation re-reads it on the "storage" event. */
export function storeStoreVisible(on: boolean): void {
  try {
    localStorage.setItem(STORE_VISIBLE_KEY, on ? "true" : "false");
  } catch {
    /* storage unavailable */
  }
  window.dispatchEvent(new Event("storage"));
}

export function readStoreVisible(): boolean {
  try {
    return localStorage.getItem(STORE_VISIBLE_KEY) === "true";
  } catch {
    return false;
  }
}

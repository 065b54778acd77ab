// The wizard's page and collected values: they live as long as the page, so a
// return to the wizard (Ctrl+Shift+O) finds them again.
import { useSyncExternalStore } from "react";
import { IS_DESKTOP, invoke, logger } from "../../platform";
import { errorText } from "../../service/backend/errors";
import { Store } from "../../service/store";
import type { CliChoice, EndpointLists, InstallTask, SavedEndpoint } from "./install";
import type { EnvironmentCheck, ObPage } from "./welcome";

export interface ObState {
  page: ObPage;
  envCheck: EnvironmentCheck | null;
  root: { open: boolean; loaded: boolean; field: string; applied: boolean; migrate: boolean; applying: boolean; current: string };
  ack: string;
  ackBad: boolean;
  lists: EndpointLists;
  cli: CliChoice;
  running: boolean;
  error: boolean;
  tasks: InstallTask[];
  /** Progress lines as written (plain) and as shown (with the local time). */
  plainLog: string[];
  log: string[];
  logPath: string | null;
}

export const EMPTY_LISTS: EndpointLists = { endpoints: [], compiler: [], stt: [] };

export function initialObState(): ObState {
  return {
    page: "ob-welcome",
    envCheck: null,
    root: { open: false, loaded: false, field: "", applied: false, migrate: false, applying: false, current: "" },
    ack: "",
    ackBad: false,
    lists: EMPTY_LISTS,
    cli: { brivok: true, bv: true, addToPath: true, autostart: true },
    running: false,
    error: false,
    tasks: [],
    plainLog: [],
    log: [],
    logPath: null,
  };
}

export const obStore = new Store<ObState>(initialObState());

export function useOb(): ObState {
  return useSyncExternalStore(obStore.subscribe, obStore.get, obStore.get);
}

function listOf(v: unknown): SavedEndpoint[] {
  if (!Array.isArray(v)) return [];
  return v.filter((e): e is SavedEndpoint => !!e && typeof e === "object" && typeof (e as SavedEndpoint).name === "string" && !!(e as SavedEndpoint).name);
}

/** The three saved lists of `data/llm_endpoints.json`; a missing or broken file has none. */
export function listsFromFile(content: string): EndpointLists {
  try {
    const j = JSON.parse(content) as Record<string, unknown>;
    if (!j || typeof j !== "object") return EMPTY_LISTS;
    return { endpoints: listOf(j.endpoints), compiler: listOf(j.compiler_endpoints), stt: listOf(j.stt_endpoints) };
  } catch {
    return EMPTY_LISTS;
  }
}

/** The environment check of the welcome page; a failure keeps the last result. */
export async function refreshEnvCheck(): Promise<void> {
  if (!IS_DESKTOP) return;
  try {
    obStore.set({ envCheck: (await invoke("check_environment")) as EnvironmentCheck });
  } catch (e) {
    logger.warn("App", "check_environment failed", { error: errorText(e) });
  }
}

/** Back to the first page (Ctrl+Shift+O). */
export function resetOnboardingPage(): void {
  obStore.set({ page: "ob-welcome" });
}

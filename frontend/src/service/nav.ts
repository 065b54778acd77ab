// Navigation data kept by the backend: the views switched off and the multi-agent mode.
import { logger } from "../platform/pageLogger";
import { errorText } from "./backend/errors";
import type { BackendApi } from "./backend/routes";
import type { ServiceState, Store } from "./store";

/** Reads both values; a failure leaves the previous ones. */
export async function loadNav(store: Store<ServiceState>, api: BackendApi, live: () => boolean = () => true): Promise<void> {
  await Promise.all([
    api.disabledViews().then((v) => live() && store.set({ disabledViews: v }), () => {}),
    api.agentMode().then(
      (v) => live() && store.set({ multiAgentEnabled: v }),
      (e) => logger.warn("App", "Failed to fetch agent mode", { error: errorText(e) }),
    ),
  ]);
}

/** Switches a view off or on at once and, while the backend answers, stores the whole list there (errors ignored). */
export function toggleViewDisabled(store: Store<ServiceState>, api: BackendApi | null, id: string, off: boolean): void {
  const prev = store.get().disabledViews;
  const next = off ? [...new Set([...prev, id])] : prev.filter((v) => v !== id);
  store.set({ disabledViews: next });
  api?.setDisabledViews(next).catch(() => {});
}

/** The multi-agent switch: the value changes only after the backend took it. */
export async function toggleMultiAgent(store: Store<ServiceState>, api: BackendApi, enabled: boolean): Promise<void> {
  try {
    await api.setAgentMode(enabled);
    store.set({ multiAgentEnabled: enabled });
  } catch (e) {
    logger.error("App", "Failed to toggle agent mode", { error: errorText(e) });
  }
}

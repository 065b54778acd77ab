// What the page root hands to every view through React context: the service control, the
// update flow, the `.env` manager and the root's actions. Views read data through the store hooks.
import { createContext, useContext } from "react";
import type { ServiceController } from "./control";
import type { EnvManager } from "./envManager";
import type { UpdateFlow } from "./updates";

export interface AppActions {
  controller: ServiceController;
  updates: UpdateFlow;
  env: EnvManager;
  /** Re-reads platform information, workspaces and the current workspace. */
  refreshAll(): Promise<void>;
  refreshStatus(opts?: { force?: boolean }): Promise<void>;
  /** Shows a view (and step) without touching the address. */
  navigate(view: string, step?: string): void;
  toggleViewDisabled(id: string, off: boolean): void;
  setInstalled(installed: boolean, envReady: boolean): void;
  askConfirm(message: string, onConfirm: () => void): void;
}

export const AppContext = createContext<AppActions | null>(null);

export function useApp(): AppActions {
  const a = useContext(AppContext);
  if (!a) throw new Error("useApp outside the page root");
  return a;
}

// Reads the platform information, the workspace list and the current workspace into the store.
import type { Invoke } from "../platform";
import type { PlatformInfo, ServiceState, Store } from "./store";

const WEB_PLATFORM: PlatformInfo = { os: "web", arch: "", homeDir: "", brivokRootDir: "" };

/** `refreshAll`: on the desktop from the program (a failure is thrown after marking it); elsewhere fixed values. */
export async function refreshAll(store: Store<ServiceState>, invoke: Invoke, isDesktop: boolean): Promise<void> {
  if (!isDesktop) {
    store.set((s) => ({ platformInfo: WEB_PLATFORM, currentWorkspaceId: s.currentWorkspaceId ?? "default" }));
    return;
  }
  try {
    store.set({ platformInfo: await invoke("get_platform_info"), platformOk: true });
  } catch (e) {
    store.set({ platformOk: false });
    throw e;
  }
  await readCurrentRoot(store, invoke);
  const workspaces = await invoke("list_workspaces");
  const currentWorkspaceId = await invoke("get_current_workspace_id");
  store.set({ workspaces, currentWorkspaceId });
}

/** The data root in use into the store (a failure keeps the last one); answers it. */
export async function readCurrentRoot(store: Store<ServiceState>, invoke: Invoke): Promise<string | null> {
  try {
    const info = await invoke("get_root_dir_info");
    if (info?.currentRoot) store.set({ currentRoot: info.currentRoot });
  } catch {
    /* the default root stands */
  }
  return store.get().currentRoot;
}

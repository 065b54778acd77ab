// The program's own update: check, download and install with progress, relaunch.
import { IDLE_PROGRESS, runDownloadAndInstall } from "../platform/updater";
import type { AvailableUpdate, ServiceState, Store } from "./store";
import { t } from "../i18n";

export const RELEASE_DISMISSED_KEY = "brivok_release_dismissed";

export interface UpdateDeps {
  checkForUpdate(): Promise<AvailableUpdate | null>;
  relaunch(): Promise<void>;
  storage: { getItem(k: string): string | null; setItem(k: string, v: string): void };
}

export class UpdateFlow {
  constructor(
    private readonly store: Store<ServiceState>,
    private readonly deps: UpdateDeps,
  ) {}

  async checkForAppUpdate(desktopVersion: string): Promise<void> {
    if (!desktopVersion || desktopVersion === "0.0.0") return;
    if (this.store.get().autoUpdateEnabled === false) return;
    let update: AvailableUpdate | null = null;
    try {
      update = await this.deps.checkForUpdate();
    } catch {
      update = null;
    }
    if (!update) return;
    let dismissed: string | null = null;
    try {
      dismissed = this.deps.storage.getItem(RELEASE_DISMISSED_KEY);
    } catch {
      /* no storage */
    }
    if (update.version === dismissed) return;
    this.store.set({ updateAvailable: update, newRelease: { latest: update.version, current: desktopVersion } });
  }

  dismiss(): void {
    const latest = this.store.get().newRelease?.latest;
    if (latest) {
      try {
        this.deps.storage.setItem(RELEASE_DISMISSED_KEY, latest);
      } catch {
        /* no storage */
      }
    }
    this.store.set({ newRelease: null });
  }

  async doDownloadAndInstall(): Promise<void> {
    const update = this.store.get().updateAvailable;
    if (!update) return;
    await runDownloadAndInstall(update, (updateProgress) => this.store.set({ updateProgress }));
  }

  retry(): void {
    this.store.set({ updateProgress: IDLE_PROGRESS });
  }

  async doRelaunchAfterUpdate(): Promise<void> {
    try {
      await this.deps.relaunch();
    } catch {
      this.store.set((s) => ({ updateProgress: { ...s.updateProgress, status: "error", error: t("version.relaunchFailed") } }));
    }
  }

  /** Switching automatic updates off forgets the offered update. */
  autoUpdateSwitchedOff(): void {
    this.store.set({ newRelease: null, updateAvailable: null, updateProgress: IDLE_PROGRESS });
  }
}

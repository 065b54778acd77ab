// Banners above every view: the version mismatch between backend and desktop, and
// the release banner with the update flow. The update check runs here too, so it
// happens whichever view is shown.
import { useEffect } from "react";
import { useT } from "../i18n";
import type { ServiceController } from "../service/control";
import type { ServiceState } from "../service/store";
import type { UpdateFlow } from "../service/updates";
import { Button, Icon, IconButton } from "../ui";
import { updateTitle } from "../views/status/panelTexts";

export const UPGRADE_COMMAND = "pip install --upgrade brivok";

export interface BannersProps {
  state: ServiceState;
  controller: ServiceController;
  updates: UpdateFlow;
  isDesktop: boolean;
  desktopVersion: string;
  /** Copies a text; answers whether it worked. */
  copy(text: string): Promise<boolean>;
  success(text: string): void;
}

export function Banners(p: BannersProps) {
  const { state: s, updates, isDesktop, desktopVersion } = p;
  // Once the desktop version is known and automatic updates are not switched off (unknown counts as on).
  useEffect(() => {
    if (!isDesktop || !desktopVersion || desktopVersion === "0.0.0" || s.autoUpdateEnabled === false) return;
    void updates.checkForAppUpdate(desktopVersion);
  }, [updates, isDesktop, desktopVersion, s.autoUpdateEnabled]);
  return (
    <>
      {s.versionMismatch && <MismatchBanner {...p} />}
      {isDesktop && s.newRelease && <ReleaseBanner {...p} />}
    </>
  );
}

function MismatchBanner({ state, controller, copy, success }: BannersProps) {
  const t = useT();
  const m = state.versionMismatch!;
  return (
    <div className="banner warn" id="version-mismatch" role="status">
      <Icon name="warning" />
      <strong>{t("version.mismatchTitle")}</strong>
      <span className="grow">{t("version.mismatchText", { backend: m.backend, desktop: m.desktop })}</span>
      <code>{UPGRADE_COMMAND}</code>
      <Button icon="copy" onClick={() => void copy(UPGRADE_COMMAND).then((ok) => ok && success(t("version.copied")))}>
        {t("version.copy")}
      </Button>
      <IconButton icon="close" label={t("version.close")} onClick={() => controller.store.set({ versionMismatch: null })} />
    </div>
  );
}

function ReleaseBanner({ state, updates }: BannersProps) {
  const t = useT();
  const r = state.newRelease!;
  const pr = state.updateProgress;
  return (
    <div className="banner info" id="release-banner" role="status">
      <Icon name={pr.status === "error" ? "error" : "download"} />
      <strong>{updateTitle(pr.status)}</strong>
      <span className="grow">{t("version.released", { latest: r.latest, current: r.current })}</span>
      {pr.status === "idle" && (
        <>
          <Button variant="primary" onClick={() => void updates.doDownloadAndInstall()}>{t("version.updateNow")}</Button>
          <Button onClick={() => updates.dismiss()}>{t("version.later")}</Button>
        </>
      )}
      {pr.status === "downloading" && <progress max={100} value={pr.percent ?? 0} aria-label={`${pr.percent ?? 0}%`} />}
      {pr.status === "downloading" && <span>{pr.percent ?? 0}%</span>}
      {pr.status === "installing" && <span>{t("version.installing")}</span>}
      {pr.status === "done" && (
        <Button variant="primary" icon="restart" onClick={() => void updates.doRelaunchAfterUpdate()}>{t("version.relaunch")}</Button>
      )}
      {pr.status === "error" && (
        <>
          <span className="error-text">{pr.error}</span>
          <Button onClick={() => updates.retry()}>{t("version.retry")}</Button>
        </>
      )}
      {(pr.status === "idle" || pr.status === "error") && (
        <IconButton icon="close" label={t("version.close")} onClick={() => updates.dismiss()} />
      )}
    </div>
  );
}

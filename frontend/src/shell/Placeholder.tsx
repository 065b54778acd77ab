import { useT, type TextKey } from "../i18n";

/** The panel of a view that is not part of this build yet. */
export function Placeholder({ titleKey }: { titleKey: TextKey }) {
  const t = useT();
  return (
    <div className="panel placeholder" data-view-placeholder={titleKey}>
      <h2>{t(titleKey)}</h2>
      <p>{t("common.notAvailable")}</p>
    </div>
  );
}

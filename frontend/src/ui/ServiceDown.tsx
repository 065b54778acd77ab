import { useT } from "../i18n";

/** A client view while the backend does not run: its title, the notice and a start button. */
export function ServiceDown({ title, onStart }: { title: string; onStart?: () => void }) {
  const t = useT();
  return (
    <div className="panel service-down" data-service-down="">
      <h2>{title}</h2>
      <p>{t("common.serviceNotRunning")}</p>
      {onStart && (
        <button type="button" className="btn primary" onClick={onStart}>
          {t("topbar.start")}
        </button>
      )}
    </div>
  );
}

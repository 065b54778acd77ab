// The state of a view that needs the backend while the service is not running:
// the view's title, "后端服务未启动，请启动后再进行使用" and a start button.
// Props: title (the view's name), onStart? (defaults to the shell's service start
// given through <ServiceStartProvider>; without either, no button is shown).
import { createContext, useContext, useState, type ReactNode } from "react";
import { useT } from "../i18n";
import { Button } from "./Button";
import { Icon } from "./Icon";

type StartFn = () => unknown;
const ServiceStartContext = createContext<StartFn | null>(null);

/** The shell hands the service control's start (with its conflict check) to every ServiceDown. */
export function ServiceStartProvider({ start, children }: { start: StartFn; children: ReactNode }) {
  return <ServiceStartContext.Provider value={start}>{children}</ServiceStartContext.Provider>;
}

export function ServiceDown({ title, onStart }: { title: ReactNode; onStart?: StartFn }) {
  const t = useT();
  const ctx = useContext(ServiceStartContext);
  const start = onStart ?? ctx;
  const [busy, setBusy] = useState(false);
  const run = async () => {
    if (!start) return;
    setBusy(true);
    try {
      await start();
    } catch {
      /* the service control reports its own failures */
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="service-down" data-service-down="">
      <h2 className="service-down-title">{title}</h2>
      <div className="service-down-text">
        <Icon name="server" size={20} />
        <span>{t("views.serviceDown")}</span>
      </div>
      {start && (
        <Button variant="primary" icon="start" busy={busy} onClick={() => void run()}>
          {busy ? t("ui.starting") : t("ui.startService")}
        </Button>
      )}
    </div>
  );
}

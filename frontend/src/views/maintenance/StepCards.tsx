// The maintenance cards as the configuration view shows them: the advanced step's cards and the tools step's CLI card.
import { IS_DESKTOP } from "../../platform";
import { useApp } from "../../service/appContext";
import type { ConfigPageProps } from "../../ui/configFields";
import { CliCard } from "./CliCard";
import { MaintenanceCards, SystemInfoCard } from "./Maintenance";

export function MaintenanceStep(p: ConfigPageProps) {
  const app = useApp();
  const v = p.view;
  if (!IS_DESKTOP) {
    // Outside the desktop only the system information applies.
    if (v.stepId !== "advanced") return null;
    return (
      <section className="panel maint-card maint">
        <SystemInfoCard serviceRunning={!!v.serviceStatus?.running} shouldUseHttpApi={v.shouldUseHttpApi}
          httpApiBase={v.httpApiBase} desktopVersion={v.desktopVersion} />
      </section>
    );
  }
  if (v.stepId === "tools") return <CliCard />;
  if (v.stepId !== "advanced") return null;
  return (
    <MaintenanceCards workspaces={v.workspaces} currentWorkspaceId={v.currentWorkspaceId}
      serviceRunning={!!v.serviceStatus?.running} shouldUseHttpApi={v.shouldUseHttpApi} httpApiBase={v.httpApiBase}
      homeDir={v.platformInfo?.homeDir} desktopVersion={v.desktopVersion} envDraft={p.envDraft}
      setEnvDraftKey={(k, val) => p.env.setKey(k, val)}
      refreshAll={app.refreshAll} restartService={p.restartService}
      startOver={() => {
        app.navigate("onboarding");
        window.history.replaceState(null, "", window.location.pathname + window.location.search);
        window.location.reload();
      }} />
  );
}

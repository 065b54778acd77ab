// The maintenance cards as the configuration view shows them: the advanced step's cards and the tools step's CLI card.
import { IS_DESKTOP } from "../../platform";
import type { ServiceController } from "../../service/control";
import type { ServiceState } from "../../service/store";
import type { ViewProps } from "../../shell/types";
import type { EnvManager } from "../config/envManager";
import { CliCard, MaintenanceCards, SystemInfoCard } from "./Maintenance";

export function MaintenanceStep({ props, service, env, restartService }: {
  props: ViewProps;
  service: { controller: ServiceController; state: ServiceState };
  /** The configuration view's `.env` draft. */
  env: EnvManager;
  /** Restart that applies the configuration. */
  restartService: () => Promise<void>;
}) {
  if (!IS_DESKTOP) {
    // Outside the desktop only the system information applies.
    if (props.stepId !== "advanced") return null;
    return (
      <section className="panel maint-card maint">
        <SystemInfoCard serviceRunning={!!props.serviceStatus?.running} shouldUseHttpApi={props.shouldUseHttpApi}
          httpApiBase={props.httpApiBase} desktopVersion={props.desktopVersion} />
      </section>
    );
  }
  if (props.stepId === "tools") return <CliCard />;
  if (props.stepId !== "advanced") return null;
  return (
    <MaintenanceCards workspaces={props.workspaces} currentWorkspaceId={props.currentWorkspaceId}
      serviceRunning={!!props.serviceStatus?.running} shouldUseHttpApi={props.shouldUseHttpApi} httpApiBase={props.httpApiBase}
      homeDir={props.platformInfo?.homeDir} desktopVersion={props.desktopVersion} envDraft={service.state.envDraft}
      setEnvDraftKey={(k, v) => env.setKey(k, v)}
      refreshAll={props.refreshAll} restartService={restartService}
      startOver={() => {
        props.setView("onboarding");
        window.history.replaceState(null, "", window.location.pathname + window.location.search);
        window.location.reload();
      }} />
  );
}

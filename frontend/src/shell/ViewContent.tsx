// The content of the current view. Views read the store through hooks; the shell only picks the
// view and plugs other views' pages into the configuration view.
import type { TextKey } from "../i18n";
import { IS_DESKTOP, copyToClipboard, openFileWithDefault } from "../platform";
import { useApp } from "../service/appContext";
import { useAppState, useConnection } from "../service/hooks";
import { AgentStep } from "../views/agent/AgentStep";
import { IdentityView } from "../views/agent/IdentityView";
import { ConfigView, type ConfigSlots } from "../views/config/ConfigView";
import { BotManager } from "../views/im/BotManager";
import { LlmEndpointsStep } from "../views/llm/LlmEndpointsStep";
import { MaintenanceStep } from "../views/maintenance/StepCards";
import { ConflictDialog, StatusBody, type StatusBodyProps } from "../views/status/StatusBody";
import { rootNotifier } from "./notifier";
import { Placeholder } from "./Placeholder";
import { viewDef, type StepId, type ViewId } from "./routes";
import { WebPasswordPanel } from "./WebPasswordPanel";

const CONFIG_SLOTS: ConfigSlots = {
  llm: (p) => <LlmEndpointsStep {...p} />,
  agent: (p) => <AgentStep {...p} />,
  imBots: (p) => (
    <BotManager apiBase={p.view.httpApiBase} apiBaseUrl={p.view.httpApiBase} multiAgentEnabled={p.view.multiAgentEnabled}
      onRequestRestart={p.onRequestRestart} venvDir={p.view.venvDir} />
  ),
  maintenance: (p) => <MaintenanceStep {...p} />,
};

const PLACEHOLDER_TITLES: Partial<Record<ViewId, TextKey>> = {
  identity: "sidebar.identity",
  wizard: "sidebar.config",
};

/** The status panel's props from the store and the root's actions. */
export function useStatusBodyProps(active: boolean): StatusBodyProps {
  const app = useApp();
  const state = useAppState();
  return {
    controller: app.controller,
    updates: app.updates,
    state,
    isDesktop: IS_DESKTOP,
    active,
    workspaceId: state.currentWorkspaceId,
    workspacePath: state.workspaces.find((w) => w.id === state.currentWorkspaceId)?.path ?? null,
    os: state.platformInfo?.os ?? "web",
    desktopVersion: state.desktopVersion,
    notify: rootNotifier,
    copy: copyToClipboard,
    openPath: openFileWithDefault,
    navigate: app.navigate,
  };
}

function StatusView() {
  return <StatusBody {...useStatusBodyProps(true)} />;
}

/** The conflict dialog outside the status panel (which draws its own). */
export function RootConflictDialog() {
  return <ConflictDialog {...useStatusBodyProps(false)} />;
}

function DocsView() {
  const { httpApiBase } = useConnection();
  return <iframe className="docs-frame" title="docs" src={`${httpApiBase}/user-docs/`} />;
}

function WizardView({ stepId }: { stepId: StepId }) {
  const conn = useConnection();
  return (
    <>
      {stepId === "advanced" && conn.shouldUseHttpApi && <WebPasswordPanel apiBase={conn.httpApiBase} />}
      <ConfigView stepId={stepId} slots={CONFIG_SLOTS} />
    </>
  );
}

export function ViewContent({ view, stepId }: { view: ViewId; stepId: StepId }) {
  switch (view) {
    case "status":
      return <StatusView />;
    case "identity":
      return <IdentityView />;
    case "docs":
      return <DocsView />;
    case "wizard":
      return <WizardView stepId={stepId} />;
    default:
      return <Placeholder titleKey={PLACEHOLDER_TITLES[view] ?? viewDef(view)?.label ?? "sidebar.chat"} />;
  }
}

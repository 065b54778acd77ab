// The content of the current view. Views read the store through hooks; the shell only picks the
// view and plugs other views' pages into the configuration view.
import { Suspense, lazy, type ReactNode } from "react";
import type { TextKey } from "../i18n";
import { IS_DESKTOP, copyToClipboard, openFileWithDefault } from "../platform";
import { useApp } from "../service/appContext";
import { useAppState, useConnection, usePageInfo, useStoreValue } from "../service/hooks";
import type { ConfigSlots } from "../views/config/ConfigView";
import { ConflictDialog, StatusBody, type StatusBodyProps } from "../views/status/StatusBody";
import { ConnectionScope } from "./ConnectionScope";
import { DocsView } from "./DocsView";
import { rootNotifier } from "./notifier";
import { Placeholder } from "./Placeholder";
import { viewDef, type StepId, type ViewId } from "./routes";
import { WebPasswordPanel, webPasswordShown } from "./WebPasswordPanel";

// Every view but the status panel (the first screen) loads on first use.
const AgentStep = lazy(() => import("../views/agent/AgentStep").then((m) => ({ default: m.AgentStep })));
const IdentityView = lazy(() => import("../views/agent/IdentityView").then((m) => ({ default: m.IdentityView })));
const AgentManagerView = lazy(() => import("../views/agentManager/AgentManagerView").then((m) => ({ default: m.AgentManagerView })));
const DashboardView = lazy(() => import("../views/dashboard/DashboardView").then((m) => ({ default: m.DashboardView })));
const TokenStatsView = lazy(() => import("../views/tokenStats/TokenStatsView").then((m) => ({ default: m.TokenStatsView })));
const OrgEditorHost = lazy(() => import("../views/org/OrgEditorHost").then((m) => ({ default: m.OrgEditorHost })));
const ConfigView = lazy(() => import("../views/config/ConfigView").then((m) => ({ default: m.ConfigView })));
const BotManager = lazy(() => import("../views/im/BotManager").then((m) => ({ default: m.BotManager })));
const LlmEndpointsStep = lazy(() => import("../views/llm/LlmEndpointsStep").then((m) => ({ default: m.LlmEndpointsStep })));
const MaintenanceStep = lazy(() => import("../views/maintenance/StepCards").then((m) => ({ default: m.MaintenanceStep })));

const CONFIG_SLOTS: ConfigSlots = {
  llm: (p) => <LlmEndpointsStep {...p} />,
  agent: (p) => <AgentStep {...p} />,
  imBots: (p) => (
    <BotManager apiBase={p.view.httpApiBase} apiBaseUrl={p.view.httpApiBase} multiAgentEnabled={p.view.multiAgentEnabled}
      onRequestRestart={p.onRequestRestart} venvDir={p.view.venvDir} />
  ),
  maintenance: (p) => <MaintenanceStep {...p} />,
  webAccess: (p) =>
    webPasswordShown(IS_DESKTOP, p.view.dataMode, p.view.serviceStatus?.running === true) ? <WebPasswordPanel apiBase={p.view.httpApiBase} /> : null,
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

function ClientView({ view }: { view: "token_stats" | "dashboard" | "agent_manager" }) {
  const { httpApiBase, shouldUseHttpApi } = useConnection();
  const multiAgentEnabled = useStoreValue((s) => s.multiAgentEnabled);
  if (view === "token_stats") return <TokenStatsView serviceRunning={shouldUseHttpApi} apiBaseUrl={httpApiBase} />;
  const Comp = view === "dashboard" ? DashboardView : AgentManagerView;
  return <Comp apiBaseUrl={httpApiBase} visible multiAgentEnabled={multiAgentEnabled} serviceRunning={shouldUseHttpApi} />;
}

const McpView = lazy(() => import("../views/mcp/McpView").then((m) => ({ default: m.McpView })));
const SchedulerView = lazy(() => import("../views/scheduler/SchedulerView").then((m) => ({ default: m.SchedulerView })));
const MemoryView = lazy(() => import("../views/memory/MemoryView").then((m) => ({ default: m.MemoryView })));
const ImSessionsView = lazy(() => import("../views/im_sessions/ImSessionsView").then((m) => ({ default: m.ImSessionsView })));
const SkillsView = lazy(() => import("../views/skills/SkillsView").then((m) => ({ default: m.SkillsView })));
const AgentStoreView = lazy(() => import("../views/stores/AgentStoreView").then((m) => ({ default: m.AgentStoreView })));
const SkillStoreView = lazy(() => import("../views/stores/SkillStoreView").then((m) => ({ default: m.SkillStoreView })));

type LazyClient = "mcp" | "scheduler" | "im" | "skills" | "memory" | "agent_store" | "skill_store";
const LAZY_CLIENTS = new Set<ViewId>(["mcp", "scheduler", "im", "skills", "memory", "agent_store", "skill_store"]);

function LazyClientView({ view }: { view: LazyClient }) {
  const app = useApp();
  const info = usePageInfo();
  const envDraft = useStoreValue((s) => s.envDraft);
  // The stopped state's start button comes from the shell's ServiceStartProvider.
  const client = { serviceRunning: info.shouldUseHttpApi, apiBaseUrl: info.httpApiBase };
  let body: ReactNode;
  switch (view) {
    case "mcp":
      body = <McpView {...client} />;
      break;
    case "scheduler":
      body = <SchedulerView {...client} />;
      break;
    case "im":
      body = <ImSessionsView {...client} />;
      break;
    case "skills":
      body = (
        <SkillsView {...client} dataMode={info.dataMode} currentWorkspaceId={info.currentWorkspaceId} venvDir={info.venvDir}
          envDraft={envDraft} onEnvChange={(k, v) => app.env.setKey(k, v)} onSaveEnvKeys={(keys) => app.env.saveEnvKeys(keys)} />
      );
      break;
    case "memory":
      body = <MemoryView {...client} />;
      break;
    case "agent_store":
      body = <AgentStoreView {...client} />;
      break;
    case "skill_store":
      body = <SkillStoreView {...client} />;
      break;
  }
  return <Suspense fallback={<div className="panel card-center">…</div>}>{body}</Suspense>;
}

function WizardView({ stepId }: { stepId: StepId }) {
  return <ConfigView stepId={stepId} slots={CONFIG_SLOTS} />;
}

/** The current view, started afresh at every connection change (nothing of the previous one stays). */
export function ViewContent({ view, stepId }: { view: ViewId; stepId: StepId }) {
  return (
    <ConnectionScope>
      {view === "status" ? <StatusView /> : <Suspense fallback={<div className="panel card-center">…</div>}>{lazyView(view, stepId)}</Suspense>}
    </ConnectionScope>
  );
}

function lazyView(view: ViewId, stepId: StepId): ReactNode {
  switch (view) {
    case "identity":
      return <IdentityView />;
    case "token_stats":
    case "dashboard":
    case "agent_manager":
      return <ClientView view={view} />;
    case "org_editor":
      return <OrgEditorHost />;
    case "docs":
      return <DocsView />;
    case "wizard":
      return <WizardView stepId={stepId} />;
    default:
      if (LAZY_CLIENTS.has(view)) return <LazyClientView view={view as LazyClient} />;
      return <Placeholder titleKey={PLACEHOLDER_TITLES[view] ?? viewDef(view)?.label ?? "sidebar.chat"} />;
  }
}

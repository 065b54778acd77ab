// Views, their address routes and the route rule.
import type { TextKey } from "../i18n";

export type ViewId =
  | "chat"
  | "im"
  | "skills"
  | "mcp"
  | "scheduler"
  | "memory"
  | "status"
  | "token_stats"
  | "dashboard"
  | "org_editor"
  | "agent_manager"
  | "agent_store"
  | "skill_store"
  | "identity"
  | "wizard"
  | "docs"
  | "onboarding";

export type StepId = "llm" | "im" | "tools" | "agent" | "advanced";
export const STEPS: StepId[] = ["llm", "im", "tools", "agent", "advanced"];

/** How a view's sidebar entry behaves when the view is in `disabledViews`. */
export type OffMode = "none" | "hidden" | "dimmed" | "switch";
export type ShownWhen = "always" | "multiAgent" | "store";

export interface ViewDef {
  id: ViewId;
  route: string;
  /** i18n key of the sidebar label. */
  label: TextKey;
  beta?: boolean;
  shown: ShownWhen;
  off: OffMode;
  /** i18n key of the text shown in place of a switched-off view. */
  offText?: TextKey;
}

/** The sidebar's view entries, in order (the two stores after a separator). */
export const VIEWS: ViewDef[] = [
  { id: "chat", route: "chat", label: "sidebar.chat", shown: "always", off: "none" },
  { id: "im", route: "im", label: "sidebar.im", shown: "always", off: "hidden", offText: "common.disabledIm" },
  { id: "skills", route: "skills", label: "sidebar.skills", shown: "always", off: "hidden", offText: "common.disabledTools" },
  { id: "mcp", route: "mcp", label: "sidebar.mcp", beta: true, shown: "always", off: "hidden", offText: "common.disabledTools" },
  { id: "scheduler", route: "scheduler", label: "sidebar.scheduler", beta: true, shown: "always", off: "dimmed", offText: "common.disabledAgent" },
  { id: "memory", route: "memory", label: "sidebar.memory", beta: true, shown: "always", off: "dimmed", offText: "common.disabledAgent" },
  { id: "status", route: "status", label: "sidebar.status", shown: "always", off: "none" },
  { id: "token_stats", route: "token-stats", label: "sidebar.tokenStats", shown: "always", off: "switch", offText: "common.disabledHint" },
  { id: "dashboard", route: "dashboard", label: "sidebar.dashboard", beta: true, shown: "multiAgent", off: "none" },
  { id: "org_editor", route: "org-editor", label: "sidebar.orgEditor", beta: true, shown: "multiAgent", off: "none" },
  { id: "agent_manager", route: "agent-manager", label: "sidebar.agentManager", shown: "multiAgent", off: "none" },
  { id: "agent_store", route: "agent-store", label: "sidebar.agentStore", beta: true, shown: "store", off: "none" },
  { id: "skill_store", route: "skill-store", label: "sidebar.skillStore", beta: true, shown: "store", off: "none" },
];

const ROUTED: Array<[string, ViewId]> = [
  ...VIEWS.map((v): [string, ViewId] => [v.route, v.id]),
  ["identity", "identity"],
  ["wizard", "wizard"],
  ["docs", "docs"],
];

export interface RouteMatch {
  view: ViewId;
  step?: StepId;
}

/** The view (and step) an address hash selects; null when it selects nothing. A query after "?" names what the view opens. */
export function parseHash(hash: string): RouteMatch | null {
  let rest = hash.startsWith("#") ? hash.slice(1) : hash;
  if (rest.startsWith("/")) rest = rest.slice(1);
  const q = rest.indexOf("?");
  if (q >= 0) rest = rest.slice(0, q);
  if (!rest) return null;
  const hit = ROUTED.find(([route]) => route === rest);
  if (hit) return { view: hit[1] };
  if (rest.startsWith("config/")) {
    const step = rest.slice("config/".length) as StepId;
    if (STEPS.includes(step)) return { view: "wizard", step };
  }
  return null;
}

/** A value of the query in an address hash ("#/org-editor?org=o1"); null when absent. */
export function hashParam(hash: string, name: string): string | null {
  const q = hash.indexOf("?");
  return q < 0 ? null : new URLSearchParams(hash.slice(q + 1)).get(name);
}

/** The hash of a view; null for views without a route ("onboarding"). */
export function viewToHash(view: ViewId, step?: StepId): string | null {
  if (view === "wizard") return step ? `#/config/${step}` : "#/wizard";
  if (view === "onboarding") return null;
  const hit = ROUTED.find(([, id]) => id === view);
  return hit ? `#/${hit[0]}` : null;
}

export function viewDef(id: ViewId): ViewDef | undefined {
  return VIEWS.find((v) => v.id === id);
}

/** Whether a sidebar entry is listed at all. */
export function entryVisible(
  v: ViewDef,
  opts: { disabledViews: string[]; multiAgentEnabled: boolean; storeVisible: boolean },
): boolean {
  if (v.shown === "multiAgent" && !opts.multiAgentEnabled) return false;
  if (v.shown === "store" && !opts.storeVisible) return false;
  if (v.off === "hidden" && opts.disabledViews.includes(v.id)) return false;
  return true;
}

/** Quick-created workspace id: lower case, [a-z0-9_-] only, no "_" at the ends, 32 characters at most. */
export function workspaceIdFromName(name: string, nowMs = Date.now()): string {
  const id = name
    .toLowerCase()
    .replace(/[^a-z0-9_-]/g, "_")
    .replace(/^_+|_+$/g, "")
    .slice(0, 32);
  return /[a-z0-9]/.test(id) ? id : `ws_${nowMs}`;
}

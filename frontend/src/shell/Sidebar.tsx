import { useState } from "react";
import { useT, type TextKey } from "../i18n";
import { IS_WEB } from "../platform";
import { Icon, Switch, type IconName } from "../ui";
import { STEPS, VIEWS, entryVisible, type StepId, type ViewId } from "./routes";

const VIEW_ICONS: Partial<Record<ViewId, IconName>> = {
  chat: "chat",
  im: "im",
  skills: "skills",
  mcp: "mcp",
  scheduler: "scheduler",
  memory: "memory",
  status: "status",
  token_stats: "tokenStats",
  dashboard: "dashboard",
  org_editor: "orgEditor",
  agent_manager: "agentManager",
  agent_store: "agentStore",
  skill_store: "skillStore",
  identity: "identity",
};

function NavIcon({ name }: { name: IconName }) {
  return <span className="nav-icon"><Icon name={name} size={15} /></span>;
}

export const LINKS = {
  website: "https://brivok.com",
  sources: ["https://github.com/brivok/brivok", "https://github.com/brivok/brivok-desktop"],
};

export interface SidebarProps {
  view: ViewId;
  stepId: StepId;
  collapsed: boolean;
  setCollapsed: (c: boolean) => void;
  mobileOpen: boolean;
  isMobile: boolean;
  onChooseView: (v: ViewId) => void;
  onChooseStep: (s: StepId) => void;
  disabledViews: string[];
  multiAgentEnabled: boolean;
  onToggleMultiAgent: (v: boolean) => void;
  storeVisible: boolean;
  desktopVersion: string;
  backendVersion: string | null;
  serviceRunning: boolean;
  platformLine: { ok: boolean | undefined; text: string };
  onFeedback: () => void;
}

export function Sidebar(p: SidebarProps) {
  const t = useT();
  const [configOpen, setConfigOpen] = useState(true);
  const collapsed = p.collapsed && !p.isMobile;
  const opts = { disabledViews: p.disabledViews, multiAgentEnabled: p.multiAgentEnabled, storeVisible: p.storeVisible };
  const main = VIEWS.filter((v) => v.shown !== "store" && entryVisible(v, opts));
  const stores = VIEWS.filter((v) => v.shown === "store" && entryVisible(v, opts));

  const entry = (id: ViewId, label: TextKey, beta?: boolean, dimmed?: boolean, active?: boolean, onClick?: () => void) => (
    <button
      key={id}
      type="button"
      className={`nav-item${active ? " active" : ""}${dimmed ? " dimmed" : ""}`}
      title={collapsed ? t(label) : undefined}
      data-view={id}
      onClick={onClick ?? (() => p.onChooseView(id))}
    >
      <NavIcon name={VIEW_ICONS[id] ?? "chat"} />
      {!collapsed && <span className="nav-label">{t(label)}</span>}
      {!collapsed && beta && <span className="beta">{t("sidebar.beta")}</span>}
    </button>
  );

  return (
    <aside className={`sidebar${collapsed ? " collapsed" : ""}${p.isMobile ? " mobile" : ""}${p.mobileOpen ? " open" : ""}`}>
      <div className="sidebar-head">
        <button type="button" className="logo" title={t(collapsed ? "sidebar.expand" : "sidebar.collapse")}
          onClick={() => p.setCollapsed(!p.collapsed)}>
          <Icon name="bot" size={20} label={t(collapsed ? "sidebar.expand" : "sidebar.collapse")} />
        </button>
        {!collapsed && (
          <div className="brand">
            <div className="brand-title">{t("brand.title")}</div>
            <div className="brand-sub">{t("brand.subtitle")}</div>
          </div>
        )}
      </div>
      <nav className="nav">
        {main.map((v) => entry(v.id, v.label, v.beta, v.off === "dimmed" && p.disabledViews.includes(v.id) || v.off === "switch" && p.disabledViews.includes(v.id), p.view === v.id))}
        {stores.length > 0 && <hr />}
        {stores.map((v) => entry(v.id, v.label, v.beta, false, p.view === v.id))}
        <hr />
        <button type="button" className={`nav-item section${p.view === "wizard" ? " active-section" : ""}`}
          onClick={() => {
            if (collapsed) {
              p.setCollapsed(false);
              setConfigOpen(true);
            } else setConfigOpen(!configOpen);
          }}>
          <NavIcon name="config" />
          {!collapsed && <span className="nav-label">{t("sidebar.config")}</span>}
          {!collapsed && <Icon name={configOpen ? "chevronDown" : "chevronRight"} className="chevron" />}
        </button>
        {configOpen && !collapsed &&
          STEPS.map((s) => (
            <div key={s}>
              <button type="button" className={`nav-item step${p.view === "wizard" && p.stepId === s ? " active" : ""}`}
                data-step={s} onClick={() => p.onChooseStep(s)}>
                <span className="nav-label">{t(`config.steps.${s}`)}</span>
              </button>
              {s === "agent" && (
                <button type="button" className={`nav-item step${p.view === "identity" ? " active" : ""}`}
                  data-view="identity" onClick={() => p.onChooseView("identity")}>
                  <span className="nav-label">{t("sidebar.identity")}</span>
                </button>
              )}
            </div>
          ))}
      </nav>
      <div className="sidebar-foot">
        {!collapsed && (
          <>
            <Switch checked={p.multiAgentEnabled} onChange={p.onToggleMultiAgent}
              label={<>{t("sidebar.multiAgent")} <span className="beta">{t("sidebar.beta")}</span></>} />
            <div className="caption">{t(p.multiAgentEnabled ? "sidebar.multiAgentOn" : "sidebar.multiAgentOff")}</div>
            <div className="versions">
              <div>
                {IS_WEB ? "Web" : "Desktop"} v<span id="app-version">{p.desktopVersion}</span>
              </div>
              {p.backendVersion ? <div>Backend v{p.backendVersion}</div> : p.serviceRunning ? <div>Backend: -</div> : null}
              <div id="platform-info" data-ok={p.platformLine.ok === undefined ? undefined : String(p.platformLine.ok)}>
                {p.platformLine.text}
              </div>
            </div>
          </>
        )}
        <div className={`links${collapsed ? " column" : ""}`}>
          <a href={LINKS.website} title={t("sidebar.website")}>{collapsed ? <Icon name="website" label={t("sidebar.website")} /> : t("sidebar.website")}</a>
          {p.serviceRunning && (
            <button type="button" className="link" title={t("sidebar.feedback")} onClick={p.onFeedback}>
              {collapsed ? <Icon name="feedback" label={t("sidebar.feedback")} /> : t("sidebar.feedback")}
            </button>
          )}
          <button type="button" className="link" title={t("sidebar.docs")} onClick={() => p.onChooseView("docs")}>
            {collapsed ? <Icon name="docs" label={t("sidebar.docs")} /> : t("sidebar.docs")}
          </button>
          {LINKS.sources.map((u, i) => (
            <a key={u} href={u} title={u}>{collapsed ? <Icon name="source" label={`${t("sidebar.source")} ${i + 1}`} /> : `${t("sidebar.source")} ${i + 1}`}</a>
          ))}
        </div>
      </div>
    </aside>
  );
}

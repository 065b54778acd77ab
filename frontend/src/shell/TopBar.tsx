import { useEffect, useState } from "react";
import { getLanguage, setLanguage, useLanguage, useT } from "../i18n";
import { IS_DESKTOP, IS_MOBILE_SHELL, getActiveServer, openExternalUrl } from "../platform";
import { BackendApi, LOCAL_BASE, backendLink } from "../service/backend";
import { serviceBadge } from "../service/badge";
import type { ServicePhase } from "../service/store";
import { getThemePref, setThemePref, type ThemePref } from "../platform/theme";
import { workspaceIdFromName } from "./routes";
import type { WorkspaceInfo } from "../service/store";
import { Menu } from "./Menu";
import { Icon } from "../ui";

export interface TopBarProps {
  isMobile: boolean;
  onOpenSidebar: () => void;
  onOpenServerManager: () => void;
  workspaces: WorkspaceInfo[];
  currentWorkspaceId: string | null;
  onSwitchWorkspace: (id: string) => void;
  onCreateWorkspace: (id: string, name: string) => void;
  serviceRunning: boolean;
  /** A start or stop this page runs. */
  servicePhase: ServicePhase;
  apiBaseUrl: string;
  endpointCount: number;
  remote: boolean;
  onLogout: () => void;
  onDisconnect: () => void;
  onConnect: () => void;
  onStart: () => void;
  onRefresh: () => void;
}

/** The port of a base URL, else 18901. */
export function portOf(base: string): string {
  try {
    const u = new URL(base);
    return u.port || "18901";
  } catch {
    return "18901";
  }
}

/** The LAN address for other devices, or null when the health answer has none usable. */
export function lanAddress(localIp: unknown, base: string): string | null {
  if (typeof localIp !== "string" || !localIp || ["127.0.0.1", "::1", "localhost"].includes(localIp)) return null;
  return `http://${localIp}:${portOf(base)}/web`;
}

/** The backend's own web page ("网页访问") on the service in use; null while none is. */
export const webAccessUrl = (): string | null => backendLink("/web");

export function TopBar(p: TopBarProps) {
  const t = useT();
  const lang = useLanguage();
  const [theme, setTheme] = useState<ThemePref>(getThemePref());
  const [remoteText, setRemoteText] = useState<string | null>(null);
  const [newName, setNewName] = useState("");

  useEffect(() => {
    const on = (e: Event) => setTheme(((e as CustomEvent).detail as ThemePref) ?? getThemePref());
    window.addEventListener("brivok-theme-change", on);
    return () => window.removeEventListener("brivok-theme-change", on);
  }, []);

  const copyRemote = async () => {
    const base = p.apiBaseUrl || LOCAL_BASE;
    let ip: unknown = null;
    for (const b of [base, LOCAL_BASE]) {
      try {
        const h = await new BackendApi(b).health(3000);
        if (!h.ok) throw new Error(String(h.status));
        ip = h.body.local_ip;
        break;
      } catch {
        /* try the next */
      }
    }
    const addr = lanAddress(ip, base);
    let ok = false;
    if (addr) {
      try {
        await navigator.clipboard.writeText(addr);
        ok = true;
      } catch {
        ok = false;
      }
    }
    setRemoteText(ok ? t("topbar.copied") : t("topbar.noLanIp"));
    setTimeout(() => setRemoteText(null), ok ? 2000 : 4000);
  };

  const current = p.currentWorkspaceId ?? "default";
  const badge = serviceBadge(p.servicePhase, p.serviceRunning);
  return (
    <header className="topbar">
      <div className="topbar-left">
        {p.isMobile && (
          <button type="button" className="btn icon" aria-label={t("topbar.menu")} onClick={p.onOpenSidebar}><Icon name="menu" /></button>
        )}
        {IS_MOBILE_SHELL && (
          <button type="button" className="btn" onClick={p.onOpenServerManager}>{getActiveServer()?.name ?? t("topbar.servers")}</button>
        )}
        <Menu label={<>{current} <Icon name="chevronDown" /></>} className="ws-menu">
          {(close) => (
            <>
              {p.workspaces.length === 0 && <div className="menu-empty">{t("topbar.noWorkspaces")}</div>}
              {p.workspaces.map((w) => (
                <button key={w.id} type="button" className="menu-item" role="menuitemradio" aria-checked={w.id === p.currentWorkspaceId}
                  onClick={() => { close(); if (w.id !== p.currentWorkspaceId) p.onSwitchWorkspace(w.id); }}>
                  <span className="check">{w.id === p.currentWorkspaceId && <Icon name="check" />}</span>
                  {w.name} ({w.id})
                </button>
              ))}
              <form className="menu-create" onSubmit={(e) => {
                e.preventDefault();
                const name = newName.trim();
                if (!name) return;
                p.onCreateWorkspace(workspaceIdFromName(name), name);
                setNewName("");
                close();
              }}>
                <input value={newName} placeholder={t("topbar.newWorkspace")} onChange={(e) => setNewName(e.target.value)} />
                <button type="submit" className="btn">{t("topbar.create")}</button>
              </form>
            </>
          )}
        </Menu>
        <span className={`pill ${badge.tone}`} id="service-indicator" data-phase={p.servicePhase}>
          {t(badge.key)}
        </span>
        {IS_DESKTOP && p.serviceRunning && (
          <>
            <button type="button" className="link" onClick={() => { const url = webAccessUrl(); if (url) void openExternalUrl(url); }}>
              {t("topbar.webAccess")}
            </button>
            <button type="button" className="link" onClick={() => void copyRemote()}>{remoteText ?? t("topbar.remoteAddress")}</button>
          </>
        )}
        <span className="muted">{t("topbar.endpoints", { count: p.endpointCount })}</span>
        {p.remote && <span className="pill remote">{t("topbar.remote")}</span>}
      </div>
      <div className="topbar-right">
        {!IS_DESKTOP && <button type="button" className="btn" onClick={p.onLogout}>{t("topbar.logout")}</button>}
        {IS_DESKTOP && p.serviceRunning && <button type="button" className="btn" onClick={p.onDisconnect}>{t("topbar.disconnect")}</button>}
        {IS_DESKTOP && !p.serviceRunning && (
          <>
            <button type="button" className="btn" onClick={p.onConnect}>{t("topbar.connect")}</button>
            <button type="button" className="btn primary" onClick={p.onStart}>{t("topbar.start")}</button>
          </>
        )}
        <button type="button" className="btn" onClick={p.onRefresh}>{t("topbar.refresh")}</button>
        <Menu label={t("topbar.theme")}>
          {(close) =>
            (["system", "light", "dark"] as ThemePref[]).map((v) => (
              <button key={v} type="button" className="menu-item" role="menuitemradio" aria-checked={theme === v} onClick={() => { setThemePref(v); setTheme(v); close(); }}>
                <span className="check">{theme === v && <Icon name="check" />}</span>
                {t(v === "system" ? "topbar.themeSystem" : v === "light" ? "topbar.themeLight" : "topbar.themeDark")}
              </button>
            ))
          }
        </Menu>
        <Menu label={t("topbar.language")}>
          {(close) => (
            <>
              <button type="button" className="menu-item" role="menuitemradio" aria-checked={lang.startsWith("zh")} onClick={() => { setLanguage("zh"); close(); }}>
                <span className="check">{lang.startsWith("zh") && <Icon name="check" />}</span>中文
              </button>
              <button type="button" className="menu-item" role="menuitemradio" aria-checked={getLanguage() === "en"} onClick={() => { setLanguage("en"); close(); }}>
                <span className="check">{getLanguage() === "en" && <Icon name="check" />}</span>English
              </button>
            </>
          )}
        </Menu>
      </div>
    </header>
  );
}

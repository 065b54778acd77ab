// What the status panel shows for the service, endpoints, IM channels, skills and updates.
import { t, type TextKey } from "../../i18n";
import type { ServicePhase, ServiceState } from "../../service/store";
import type { HeartbeatState } from "../../service/control/heartbeat";
import type { EndpointHealth, EndpointSummary, ImHealth, ProcessInfo, ServiceStatus, SkillSummary } from "../../service/store";

/** What the panel knows of the service: no status yet, or a start this page runs, is unknown. */
export type ServiceKnown = "running" | "stopped" | "unknown";

export function serviceKnown(s: Pick<ServiceState, "serviceStatus" | "servicePhase">): ServiceKnown {
  if (!s.serviceStatus || s.servicePhase === "starting") return "unknown";
  return s.serviceStatus.running ? "running" : "stopped";
}

export interface PanelCards {
  known: ServiceKnown;
  endpointHealth: Record<string, EndpointHealth>;
  imHealth: Record<string, ImHealth>;
  skillSummary: SkillSummary | null;
}

/**
 * What the cards show. What the service reported (endpoint and channel health, its skill counts)
 * holds only while it is known to run: after a stop or a crash it is unknown, not what it was. The
 * bridge's skill list holds while the service is down too.
 */
export function panelCards(s: ServiceState): PanelCards {
  const known = serviceKnown(s);
  const live = known === "running";
  return {
    known,
    endpointHealth: live ? s.endpointHealth : {},
    imHealth: live ? s.imHealth : {},
    skillSummary: live || s.skillsFrom === "bridge" ? s.skillSummary : null,
  };
}

export type Dot = "healthy" | "degraded" | "unhealthy" | "unknown" | "disabled";

export function endpointDot(row: EndpointSummary, health: EndpointHealth | undefined): Dot {
  if (health) return health.status === "healthy" ? "healthy" : health.status === "degraded" ? "degraded" : "unhealthy";
  return row.keyPresent ? "unknown" : "unhealthy";
}

/** The status cell: its text and, for a shortened error, the whole text to copy. */
export function endpointCell(row: EndpointSummary, health: EndpointHealth | undefined): { text: string; copy?: string } {
  if (!health) return { text: row.keyPresent ? "—" : t("status.keyMissing") };
  if (health.status === "healthy") return { text: health.latencyMs != null ? `${health.latencyMs}ms` : "OK" };
  const err = health.error ?? "";
  return { text: err.length > 30 ? err.slice(0, 30) + "…" : err, copy: err || undefined };
}

export function endpointEmptyText(known: ServiceKnown): string {
  return t(known === "running" ? "status.noEndpoints" : known === "stopped" ? "status.endpointsStopped" : "status.connecting");
}

export interface ImChannelDef {
  enableKey: string;
  name: TextKey;
  required: string[];
}

export const IM_CHANNELS: ImChannelDef[] = [
  { enableKey: "TELEGRAM_ENABLED", name: "status.channels.telegram", required: ["TELEGRAM_BOT_TOKEN"] },
  { enableKey: "FEISHU_ENABLED", name: "status.channels.feishu", required: ["FEISHU_APP_ID", "FEISHU_APP_SECRET"] },
  { enableKey: "WEWORK_ENABLED", name: "status.channels.wework", required: ["WEWORK_CORP_ID", "WEWORK_TOKEN", "WEWORK_ENCODING_AES_KEY"] },
  { enableKey: "WEWORK_WS_ENABLED", name: "status.channels.wework_ws", required: ["WEWORK_WS_BOT_ID", "WEWORK_WS_SECRET"] },
  { enableKey: "DINGTALK_ENABLED", name: "status.channels.dingtalk", required: ["DINGTALK_CLIENT_ID", "DINGTALK_CLIENT_SECRET"] },
  { enableKey: "ONEBOT_ENABLED", name: "status.channels.onebot", required: [] },
  { enableKey: "QQBOT_ENABLED", name: "status.channels.qqbot", required: ["QQBOT_APP_ID", "QQBOT_APP_SECRET"] },
  { enableKey: "WECHAT_ENABLED", name: "status.channels.wechat", required: ["WECHAT_TOKEN"] },
];

export interface ImRow {
  key: string;
  name: string;
  configured: boolean;
  dot: Dot;
  label: string;
}

export function imRows(env: Record<string, string>, health: Record<string, ImHealth>, running: boolean): ImRow[] {
  return IM_CHANNELS.map((c) => {
    const key = c.enableKey.replace(/_ENABLED$/, "").toLowerCase();
    const entry = health[key];
    const enabled = (env[c.enableKey] ?? "false").toLowerCase() === "true";
    const complete = c.required.every((k) => (env[k] ?? "").trim() !== "");
    const configured = !!entry || enabled;
    let dot: Dot;
    let label: string;
    if (!configured) {
      dot = "disabled";
      label = t("status.imOff");
    } else if (entry) {
      const up = entry.status === "healthy" || entry.status === "online";
      dot = up ? "healthy" : "unhealthy";
      label = t(up ? "status.imOnline" : "status.imOffline");
    } else {
      dot = complete || running ? "unknown" : "degraded";
      label = complete ? t("status.imConfigured") : running ? "—" : t("status.keyMissing");
    }
    return { key, name: t(c.name), configured, dot, label };
  });
}

export type SkillsCard =
  | { kind: "connecting" }
  | { kind: "summary"; summary: SkillSummary }
  | { kind: "unreadable" }
  | { kind: "stopped" };

export function skillsCard(summary: SkillSummary | null, known: ServiceKnown): SkillsCard {
  if (summary) return { kind: "summary", summary };
  if (known === "unknown") return { kind: "connecting" };
  return { kind: known === "stopped" ? "stopped" : "unreadable" };
}

export function processAlert(procs: ProcessInfo[]): string | null {
  if (procs.length <= 1) return null;
  return `${t("status.processAlert", { count: procs.length })} (${procs.map((p) => `PID ${p.pid}`).join(", ")})`;
}

export type BadgeTone = "ok" | "warn" | "off";

export function serviceBadge(
  status: ServiceStatus | null,
  hb: HeartbeatState,
  phase: ServicePhase = "idle",
): { text: string; tone: BadgeTone } {
  // A start or stop this page runs shows as such, never as "stopped" while it runs.
  if (phase !== "idle") return { text: t(phase === "starting" ? "service.starting" : "service.stopping"), tone: "warn" };
  if (!status) return { text: t("status.badgeStarting"), tone: "warn" };
  if (hb === "degraded") return { text: t("status.badgeDegraded"), tone: "warn" };
  const tone: BadgeTone = hb === "alive" ? "ok" : hb === "suspect" ? "warn" : status.running ? "ok" : "off";
  return { text: t(status.running ? "status.running" : "status.stopped"), tone };
}

export function troubleshootCommands(os: string): [string, string] {
  return os === "windows" ? ["tasklist | findstr python", "taskkill /F /PID <PID>"] : ["ps aux | grep brivok", "kill -9 <PID>"];
}

/** The release banner is hidden for the version the user dismissed, shown again for another one. */
export function releaseToShow(updateVersion: string | null, dismissed: string | null): boolean {
  return !!updateVersion && updateVersion !== dismissed;
}

/** Percent of a download: rounded share of the total, 0 when the total is unknown. */
export function progressPercent(downloaded: number, total: number | null): number {
  if (!total || total <= 0) return 0;
  return Math.round((downloaded / total) * 100);
}

export function updateTitle(status: string): string {
  return t(status === "done" ? "version.readyTitle" : status === "error" ? "version.failedTitle" : "version.newTitle");
}

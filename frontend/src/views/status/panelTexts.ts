// What the status panel shows for the service, endpoints, IM channels, skills and updates.
import { t } from "../../i18n";
import type { ServicePhase } from "../../service/store";
import type { HeartbeatState } from "../../service/control/heartbeat";
import type { EndpointHealth, EndpointSummary, ImHealth, ProcessInfo, ServiceStatus, SkillSummary } from "../../service/store";

export type Dot = "healthy" | "degraded" | "unhealthy" | "unknown" | "disabled";

export function endpointDot(row: EndpointSummary, health: EndpointHealth | undefined): Dot {
  if (health) return health.status === "healthy" ? "healthy" : health.status === "degraded" ? "degraded" : "unhealthy";
  return row.keyPresent ? "unknown" : "unhealthy";
}

/** The status cell: its text and, for a shortened error, the whole text to copy. */
export function endpointCell(row: EndpointSummary, health: EndpointHealth | undefined): { text: string; copy?: string } {
  if (!health) return { text: row.keyPresent ? "—" : "Key 缺失" };
  if (health.status === "healthy") return { text: health.latencyMs != null ? `${health.latencyMs}ms` : "OK" };
  const err = health.error ?? "";
  return { text: err.length > 30 ? err.slice(0, 30) + "…" : err, copy: err || undefined };
}

export function endpointEmptyText(running: boolean): string {
  return running ? "未配置端点，请先在配置中添加" : "正在连接后端服务…";
}

export interface ImChannelDef {
  enableKey: string;
  name: string;
  required: string[];
}

export const IM_CHANNELS: ImChannelDef[] = [
  { enableKey: "TELEGRAM_ENABLED", name: "Telegram", required: ["TELEGRAM_BOT_TOKEN"] },
  { enableKey: "FEISHU_ENABLED", name: "飞书", required: ["FEISHU_APP_ID", "FEISHU_APP_SECRET"] },
  { enableKey: "WEWORK_ENABLED", name: "企业微信", required: ["WEWORK_CORP_ID", "WEWORK_TOKEN", "WEWORK_ENCODING_AES_KEY"] },
  { enableKey: "WEWORK_WS_ENABLED", name: "企业微信(WS)", required: ["WEWORK_WS_BOT_ID", "WEWORK_WS_SECRET"] },
  { enableKey: "DINGTALK_ENABLED", name: "钉钉", required: ["DINGTALK_CLIENT_ID", "DINGTALK_CLIENT_SECRET"] },
  { enableKey: "ONEBOT_ENABLED", name: "OneBot", required: [] },
  { enableKey: "QQBOT_ENABLED", name: "QQ 机器人", required: ["QQBOT_APP_ID", "QQBOT_APP_SECRET"] },
  { enableKey: "WECHAT_ENABLED", name: "微信", required: ["WECHAT_TOKEN"] },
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
      label = "未启用";
    } else if (entry) {
      const up = entry.status === "healthy" || entry.status === "online";
      dot = up ? "healthy" : "unhealthy";
      label = up ? "在线" : "离线";
    } else {
      dot = complete || running ? "unknown" : "degraded";
      label = complete ? "已配置" : running ? "—" : "Key 缺失";
    }
    return { key, name: c.name, configured, dot, label };
  });
}

export type SkillsCard = { kind: "connecting" } | { kind: "summary"; summary: SkillSummary } | { kind: "unreadable" };

export function skillsCard(summary: SkillSummary | null, running: boolean): SkillsCard {
  if (summary) return { kind: "summary", summary };
  if (!running) return { kind: "connecting" };
  return { kind: "unreadable" };
}

export function processAlert(procs: ProcessInfo[]): string | null {
  if (procs.length <= 1) return null;
  return `⚠ 检测到 ${procs.length} 个 Brivok 进程正在运行 (${procs.map((p) => `PID ${p.pid}`).join(", ")})`;
}

export type BadgeTone = "ok" | "warn" | "off";

export function serviceBadge(
  status: ServiceStatus | null,
  hb: HeartbeatState,
  phase: ServicePhase = "idle",
): { text: string; tone: BadgeTone } {
  // A start or stop this page runs shows as such, never as "stopped" while it runs.
  if (phase !== "idle") return { text: t(phase === "starting" ? "service.starting" : "service.stopping"), tone: "warn" };
  if (!status) return { text: "正在启动服务...", tone: "warn" };
  if (hb === "degraded") return { text: "后端无响应", tone: "warn" };
  const tone: BadgeTone = hb === "alive" ? "ok" : hb === "suspect" ? "warn" : status.running ? "ok" : "off";
  return { text: status.running ? "运行中" : "已停止", tone };
}

export const DEGRADED_HINT =
  "后端进程存活但 HTTP 不可达，可能正忙于处理任务。若正在使用代理/VPN 软件，请尝试关闭代理或将 127.0.0.1 加入排除列表。也可等待恢复或手动重启。";
export const DEGRADED_HINT_2 = "若进程心跳持续超时（约 60 秒），系统将自动清理卡死进程并更新状态。";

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
  return status === "done" ? "更新已就绪" : status === "error" ? "更新失败" : "发现新版本";
}

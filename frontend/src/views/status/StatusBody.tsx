// The status panel: service state and control, endpoints, IM channels, skills,
// the service log tail, the desktop switches and the banners.
import { useEffect, useRef, useState } from "react";
import type { ServiceController, Notifier } from "../../service/control";
import { errorText } from "../../service/control";
import type { ServiceState } from "../../service/store";
import type { UpdateFlow } from "../../service/updates";
import { LOG_LEVELS, filterLines, highlight, nearBottom, splitLog, type LogLevel } from "./logTail";
import {
  DEGRADED_HINT,
  DEGRADED_HINT_2,
  endpointCell,
  endpointDot,
  endpointEmptyText,
  imRows,
  processAlert,
  serviceBadge,
  skillsCard,
  troubleshootCommands,
  updateTitle,
} from "./panelTexts";
import "./status.css";

export interface StatusBodyProps {
  controller: ServiceController;
  updates: UpdateFlow;
  state: ServiceState;
  isDesktop: boolean;
  /** True while the status view is the one shown. */
  active: boolean;
  workspaceId: string | null;
  workspacePath: string | null;
  os: string;
  desktopVersion: string;
  notify: Notifier;
  copy(text: string): Promise<boolean>;
  openPath(path: string): Promise<void>;
  /** Switches to another view ("skills", "im", "wizard" with a step). */
  navigate(view: string, step?: string): void;
}

const LOG_POLL_MS = 2000;

function Dot({ kind }: { kind: string }) {
  return <span className={`st-dot st-dot-${kind}`} aria-hidden="true" />;
}

export function StatusBody(p: StatusBodyProps) {
  const { controller, updates, state: s, isDesktop, notify } = p;
  const running = s.serviceStatus?.running === true;
  const logWs = p.workspaceId ?? (s.dataMode === "remote" ? "__remote__" : null);

  // Service log reader: at once and every 2 s while shown and running.
  useEffect(() => {
    if (!p.active || !running || !logWs) return;
    void controller.fetchServiceLog(logWs);
    const t = setInterval(() => void controller.fetchServiceLog(logWs), LOG_POLL_MS);
    return () => clearInterval(t);
  }, [controller, p.active, running, logWs]);

  // Update check once the desktop version is known.
  useEffect(() => {
    if (!isDesktop || !p.desktopVersion || p.desktopVersion === "0.0.0" || s.autoUpdateEnabled === false) return;
    void updates.checkForAppUpdate(p.desktopVersion);
  }, [updates, isDesktop, p.desktopVersion, s.autoUpdateEnabled]);

  const copyWithToast = async (text: string) => {
    if (await p.copy(text)) notify.success("已复制到剪贴板");
  };

  return (
    <div className="status-view" data-view="status">
      {s.versionMismatch && <MismatchBanner s={s} controller={controller} copy={copyWithToast} />}
      {isDesktop && s.newRelease && <ReleaseBanner s={s} updates={updates} />}
      <ServiceCard {...p} running={running} />
      {isDesktop && <SwitchesCard {...p} />}
      <div className="st-grid">
        <EndpointsCard {...p} running={running} copyError={copyWithToast} />
        <ImCard {...p} running={running} />
        <SkillsCard {...p} running={running} />
      </div>
      {running && <LogCard log={s.serviceLog?.content ?? ""} path={s.serviceLog?.path ?? ""} />}
    </div>
  );
}

function ServiceCard(p: StatusBodyProps & { running: boolean }) {
  const { controller, state: s, isDesktop, running } = p;
  const badge = serviceBadge(s.serviceStatus, s.heartbeatState, s.servicePhase);
  const [copied, setCopied] = useState<string | null>(null);
  const start = () => {
    const ws = p.workspaceId;
    if (!ws) {
      p.notify.error("请先设置工作区");
      return;
    }
    void controller.startLocalServiceWithConflictCheck(ws);
  };
  const alert = isDesktop ? processAlert(s.detectedProcesses) : null;
  const copyCmd = async (cmd: string) => {
    if (await p.copy(cmd)) {
      setCopied(cmd);
      setTimeout(() => setCopied((c) => (c === cmd ? null : c)), 1500);
    }
  };
  return (
    <section className="st-card" id="service-card">
      <div className="st-row">
        <h2>后端服务</h2>
        <span id="service-badge" className={`st-badge st-badge-${badge.tone}`} data-running={s.serviceStatus ? String(running) : undefined}>
          {badge.text}
        </span>
        <span className="st-spacer" />
        {isDesktop && s.serviceStatus && !running && (
          <button id="service-start" onClick={start}>
            启动服务
          </button>
        )}
        {isDesktop && running && (
          <>
            <button id="service-stop" onClick={() => void controller.stopService()}>
              停止服务
            </button>
            <button id="service-restart" onClick={() => void controller.restartService()}>
              重启
            </button>
          </>
        )}
      </div>
      <div className="st-meta">
        <span>工作区 {p.workspaceId ?? "—"}</span>
        {running && s.serviceStatus?.pid != null && <span id="service-pid">PID {s.serviceStatus.pid}</span>}
        {s.backendVersion && <span>Backend v{s.backendVersion}</span>}
        {isDesktop && p.workspacePath && (
          <button className="st-link" onClick={() => p.openPath(p.workspacePath!).catch((e) => p.notify.error(errorText(e)))}>
            打开工作区目录
          </button>
        )}
      </div>
      {s.serviceStatus && !running && (
        <div className="st-banner st-banner-warn" id="service-down-banner">
          <strong>后端服务未启动</strong>
          <span>聊天、IM 通道、技能等功能需要后端服务运行。点击右侧按钮启动服务。</span>
          {isDesktop && <button onClick={start}>启动服务</button>}
        </div>
      )}
      {s.heartbeatState === "degraded" && (
        <div className="st-banner st-banner-warn">
          <span>{DEGRADED_HINT}</span>
          <span>{DEGRADED_HINT_2}</span>
        </div>
      )}
      {s.heartbeatState === "dead" && s.serviceStatus && !running && (
        <div className="st-trouble">
          <span>排查命令</span>
          {troubleshootCommands(p.os).map((cmd) => (
            <span key={cmd} className="st-cmd">
              <code>{cmd}</code>
              <button onClick={() => void copyCmd(cmd)}>{copied === cmd ? "已复制" : "复制"}</button>
            </span>
          ))}
        </div>
      )}
      {alert && (
        <div className="st-banner st-banner-warn" id="process-alert">
          <span>{alert}</span>
          <button onClick={() => void controller.stopAllProcesses()}>全部停止</button>
        </div>
      )}
      {s.conflict && <ConflictDialog {...p} />}
    </section>
  );
}

export function ConflictDialog(p: StatusBodyProps) {
  const c = p.state.conflict!;
  return (
    <div className="st-modal" role="dialog" aria-modal="true">
      <div className="st-modal-box">
        <h3>检测到已有服务</h3>
        <p>本地端口 18901 已有 Brivok 服务正在运行</p>
        <p className="st-muted">{`PID: ${c.pid} · 版本: ${c.version}`}</p>
        <div className="st-row">
          <button onClick={() => p.controller.closeConflict()}>取消</button>
          <button onClick={() => void p.controller.conflictStopAndRestart()}>停止并重启</button>
          <button onClick={() => void p.controller.conflictConnect()}>连接已有服务</button>
        </div>
      </div>
    </div>
  );
}

function SwitchesCard(p: StatusBodyProps) {
  const { controller, updates, state: s } = p;
  const [busy, setBusy] = useState<"autostart" | "update" | null>(null);
  const run = async (which: "autostart" | "update") => {
    setBusy(which);
    try {
      if (which === "autostart") await controller.toggleAutostart();
      else if ((await controller.toggleAutoUpdate()) === false) updates.autoUpdateSwitchedOff();
    } catch (e) {
      p.notify.error(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  const sw = (id: string, label: string, value: boolean | null, which: "autostart" | "update") => (
    <label className="st-switch">
      <input
        id={id}
        type="checkbox"
        checked={value === true}
        disabled={value === null || busy !== null}
        onChange={() => void run(which)}
      />
      <span>{busy === which ? "处理中..." : label}</span>
    </label>
  );
  return (
    <section className="st-card st-row">
      {sw("switch-autostart", "开机自启", s.autostartEnabled, "autostart")}
      {sw("switch-autoupdate", "自动更新", s.autoUpdateEnabled, "update")}
    </section>
  );
}

function EndpointsCard(p: StatusBodyProps & { running: boolean; copyError(text: string): Promise<void> }) {
  const { state: s, controller } = p;
  return (
    <section className="st-card" id="endpoints-card">
      <div className="st-row">
        <h3>LLM 端点</h3>
        <span className="st-spacer" />
        <button onClick={() => void controller.checkAllEndpoints()}>全部检测</button>
        <button className="st-link" onClick={() => p.navigate("wizard", "llm")}>
          配置
        </button>
      </div>
      {s.endpointSummary.length === 0 ? (
        <p className="st-muted">{endpointEmptyText(p.running)}</p>
      ) : (
        <table className="st-table">
          <tbody>
            {s.endpointSummary.map((row) => {
              const h = s.endpointHealth[row.name];
              const cell = endpointCell(row, h);
              return (
                <tr key={row.name} className={row.enabled ? "" : "st-dim"}>
                  <td>
                    <Dot kind={endpointDot(row, h)} /> {row.name}
                    {!row.enabled && <span className="st-tag">已停用</span>}
                  </td>
                  <td className="st-muted">{row.model}</td>
                  <td
                    className={cell.copy ? "st-copyable" : ""}
                    title={cell.copy}
                    onClick={cell.copy ? () => void p.copyError(cell.copy!) : undefined}
                  >
                    {cell.text}
                  </td>
                  <td>
                    <button onClick={() => void controller.checkEndpoint(row.name)}>检测</button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

function ImCard(p: StatusBodyProps & { running: boolean }) {
  const rows = imRows(p.state.envDraft, p.state.imHealth, p.running);
  return (
    <section className="st-card" id="im-card">
      <div className="st-row">
        <h3>IM 通道</h3>
        <span className="st-spacer" />
        <button onClick={() => void p.controller.checkImChannels()}>全部检测</button>
        <button className="st-link" onClick={() => p.navigate("wizard", "im")}>
          配置
        </button>
      </div>
      <ul className="st-list">
        {rows.map((r) => (
          <li key={r.key} className={r.configured ? "" : "st-dim"}>
            <Dot kind={r.dot} /> {r.name} <span className="st-muted">{r.label}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

function SkillsCard(p: StatusBodyProps & { running: boolean }) {
  const card = skillsCard(p.state.skillSummary, p.running);
  return (
    <section className="st-card" id="skills-card">
      <div className="st-row">
        <h3>技能</h3>
        <span className="st-spacer" />
        <button className="st-link" onClick={() => p.navigate("skills")}>
          管理技能
        </button>
      </div>
      {card.kind === "connecting" && <p className="st-muted">正在连接后端服务…</p>}
      {card.kind === "unreadable" && <p className="st-muted">未能读取技能信息</p>}
      {card.kind === "summary" && (
        <p>
          共 {card.summary.count} 个（系统 {card.summary.systemCount}，外部 {card.summary.externalCount}）
        </p>
      )}
    </section>
  );
}

function LogCard({ log, path }: { log: string; path: string }) {
  const [shown, setShown] = useState<Record<LogLevel, boolean>>({ ERROR: true, WARN: true, INFO: true, DEBUG: true });
  const [follow, setFollow] = useState(true);
  const box = useRef<HTMLDivElement>(null);
  const lines = filterLines(splitLog(log), shown);
  useEffect(() => {
    if (follow && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [log, shown, follow]);
  return (
    <section className="st-card" id="log-card">
      <div className="st-row">
        <h3>服务日志</h3>
        <span className="st-muted st-path">{path}</span>
        <span className="st-spacer" />
        {LOG_LEVELS.map((lv) => (
          <label key={lv} className={`st-lv st-lv-${lv}`}>
            <input type="checkbox" checked={shown[lv]} onChange={() => setShown((x) => ({ ...x, [lv]: !x[lv] }))} />
            {lv}
          </label>
        ))}
      </div>
      <div
        className="st-log"
        ref={box}
        onScroll={(e) => {
          const el = e.currentTarget;
          setFollow(nearBottom(el.scrollTop, el.scrollHeight, el.clientHeight));
        }}
      >
        {lines.map((l, i) => (
          <div key={i} className={`st-log-line st-lv-${l.level}`}>
            {highlight(l.text).map((seg, j) =>
              seg.kind === "text" ? <span key={j}>{seg.text}</span> : <span key={j} className={`st-hl-${seg.kind}`}>{seg.text}</span>,
            )}
          </div>
        ))}
      </div>
      {!follow && (
        <button
          className="st-follow"
          onClick={() => {
            setFollow(true);
            if (box.current) box.current.scrollTop = box.current.scrollHeight;
          }}
        >
          ↓
        </button>
      )}
    </section>
  );
}

function MismatchBanner({ s, controller, copy }: { s: ServiceState; controller: ServiceController; copy(t: string): Promise<void> }) {
  const m = s.versionMismatch!;
  const cmd = "pip install --upgrade brivok";
  return (
    <div className="st-banner st-banner-warn" id="version-mismatch">
      <strong>版本不一致</strong>
      <span>{`后端服务版本 ${m.backend} 与桌面终端版本 ${m.desktop} 不一致，可能导致功能异常。`}</span>
      <code>{cmd}</code>
      <button onClick={() => void copy(cmd)}>复制</button>
      <button className="st-close" aria-label="close" onClick={() => controller.store.set({ versionMismatch: null })}>
        ×
      </button>
    </div>
  );
}

function ReleaseBanner({ s, updates }: { s: ServiceState; updates: UpdateFlow }) {
  const r = s.newRelease!;
  const pr = s.updateProgress;
  return (
    <div className="st-banner st-banner-info" id="release-banner">
      <strong>{updateTitle(pr.status)}</strong>
      <span>{`Brivok ${r.latest} 已发布（当前 ${r.current}）`}</span>
      {pr.status === "idle" && (
        <>
          <button onClick={() => void updates.doDownloadAndInstall()}>立即更新</button>
          <button onClick={() => updates.dismiss()}>稍后再说</button>
        </>
      )}
      {pr.status === "downloading" && <span>{pr.percent ?? 0}%</span>}
      {pr.status === "installing" && <span>…</span>}
      {pr.status === "done" && <button onClick={() => void updates.doRelaunchAfterUpdate()}>立即重启</button>}
      {pr.status === "error" && (
        <>
          <span className="st-error">{pr.error}</span>
          <button onClick={() => updates.retry()}>重试</button>
        </>
      )}
      {(pr.status === "idle" || pr.status === "error") && (
        <button className="st-close" aria-label="close" onClick={() => updates.dismiss()}>
          ×
        </button>
      )}
    </div>
  );
}

// The status panel: service state and control, endpoints, IM channels, skills,
// the service log tail and the desktop switches. The version and release banners
// belong to the shell (shell/Banners.tsx).
import { useEffect, useRef, useState } from "react";
import { useT } from "../../i18n";
import { Button, Dialog, Icon, Switch } from "../../ui";
import type { ServiceController, Notifier } from "../../service/control";
import { errorText } from "../../service/control";
import { startPolling } from "../../service/poll";
import type { ServiceState } from "../../service/store";
import type { UpdateFlow } from "../../service/updates";
import { LOG_LEVELS, filterLines, highlight, nearBottom, splitLog, type LogLevel } from "./logTail";
import {
  endpointCell,
  endpointDot,
  endpointEmptyText,
  imRows,
  panelCards,
  processAlert,
  serviceBadge,
  skillsCard,
  troubleshootCommands,
  type PanelCards,
} from "./panelTexts";
import "./status.css";
import { isStale } from "../../service/backend/connection";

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
  const t = useT();
  const { controller, state: s, isDesktop, notify } = p;
  const running = s.serviceStatus?.running === true;
  const logWs = p.workspaceId ?? (controller.dataMode() === "remote" ? "__remote__" : null);
  const cards = panelCards(s);

  // Service log reader: at once and every 2 s while the panel is shown (its view chosen, the window
  // visible) and the service runs.
  useEffect(() => {
    if (!p.active || !running || !logWs) return;
    void controller.fetchServiceLog(logWs);
    return startPolling(() => controller.fetchServiceLog(logWs), LOG_POLL_MS);
  }, [controller, p.active, running, logWs]);

  const copyWithToast = async (text: string) => {
    if (await p.copy(text)) notify.success(t("status.copiedToClipboard"));
  };

  return (
    <div className="status-view" data-view="status">
      <ServiceCard {...p} running={running} />
      {isDesktop && <SwitchesCard {...p} />}
      <div className="st-grid">
        <EndpointsCard {...p} cards={cards} copyError={copyWithToast} />
        <ImCard {...p} cards={cards} />
        <SkillsCard {...p} cards={cards} />
      </div>
      {running && <LogCard log={s.serviceLog?.content ?? ""} path={s.serviceLog?.path ?? ""} />}
    </div>
  );
}

function ServiceCard(p: StatusBodyProps & { running: boolean }) {
  const t = useT();
  const { controller, state: s, isDesktop, running } = p;
  const badge = serviceBadge(s.serviceStatus, s.heartbeatState, s.servicePhase);
  const [copied, setCopied] = useState<string | null>(null);
  const start = () => {
    const ws = p.workspaceId;
    if (!ws) {
      p.notify.error(t("status.noWorkspace"));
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
        <h2>{t("status.service")}</h2>
        <span id="service-badge" className={`st-badge st-badge-${badge.tone}`} data-running={s.serviceStatus ? String(running) : undefined}>
          {badge.text}
        </span>
        <span className="st-spacer" />
        {isDesktop && s.serviceStatus && !running && (
          <Button id="service-start" variant="primary" icon="start" onClick={start}>
            {t("status.start")}
          </Button>
        )}
        {isDesktop && running && (
          <>
            <Button id="service-stop" icon="stop" onClick={() => void controller.stopService()}>
              {t("status.stop")}
            </Button>
            <Button id="service-restart" icon="restart" onClick={() => void controller.restartService()}>
              {t("status.restart")}
            </Button>
          </>
        )}
      </div>
      <div className="st-meta">
        <span>{t("status.workspace", { id: p.workspaceId ?? "—" })}</span>
        {running && s.serviceStatus?.pid != null && <span id="service-pid">{t("status.pid", { pid: s.serviceStatus.pid })}</span>}
        {s.backendVersion && <span>Backend v{s.backendVersion}</span>}
        {isDesktop && p.workspacePath && (
          <button className="st-link" onClick={() => p.openPath(p.workspacePath!).catch((e) => p.notify.error(errorText(e)))}>
            <Icon name="folderOpen" /> {t("status.openWorkspace")}
          </button>
        )}
      </div>
      {s.serviceStatus && !running && (
        <div className="st-banner st-banner-warn" id="service-down-banner">
          <Icon name="warning" />
          <strong>{t("status.downTitle")}</strong>
          <span>{t("status.downText")}</span>
          {isDesktop && <Button variant="primary" icon="start" onClick={start}>{t("status.start")}</Button>}
        </div>
      )}
      {s.heartbeatState === "degraded" && (
        <div className="st-banner st-banner-warn">
          <span>{t("status.degradedHint")}</span>
          <span>{t("status.degradedHint2")}</span>
        </div>
      )}
      {s.heartbeatState === "dead" && s.serviceStatus && !running && (
        <div className="st-trouble">
          <span>{t("status.troubleshoot")}</span>
          {troubleshootCommands(p.os).map((cmd) => (
            <span key={cmd} className="st-cmd">
              <code>{cmd}</code>
              <Button variant="ghost" icon={copied === cmd ? "check" : "copy"} onClick={() => void copyCmd(cmd)}>
                {t(copied === cmd ? "status.copied" : "status.copy")}
              </Button>
            </span>
          ))}
        </div>
      )}
      {alert && (
        <div className="st-banner st-banner-warn" id="process-alert">
          <Icon name="warning" />
          <span>{alert}</span>
          <Button variant="danger" onClick={() => void controller.stopAllProcesses()}>{t("status.stopAll")}</Button>
        </div>
      )}
      {s.conflict && <ConflictDialog {...p} />}
    </section>
  );
}

export function ConflictDialog(p: StatusBodyProps) {
  const t = useT();
  const c = p.state.conflict!;
  return (
    <Dialog id="conflict-dialog" title={t("status.conflictTitle")} onClose={() => p.controller.closeConflict()}
      footer={
        <>
          <Button onClick={() => p.controller.closeConflict()}>{t("status.conflictCancel")}</Button>
          <Button variant="danger" onClick={() => void p.controller.conflictStopAndRestart()}>{t("status.conflictRestart")}</Button>
          <Button variant="primary" onClick={() => void p.controller.conflictConnect()}>{t("status.conflictConnect")}</Button>
        </>
      }>
      <p>{t("status.conflictText")}</p>
      <p className="st-muted">{t("status.conflictMeta", { pid: c.pid, version: c.version })}</p>
    </Dialog>
  );
}

function SwitchesCard(p: StatusBodyProps) {
  const t = useT();
  const { controller, updates, state: s } = p;
  const [busy, setBusy] = useState<"autostart" | "update" | null>(null);
  const run = async (which: "autostart" | "update") => {
    setBusy(which);
    try {
      if (which === "autostart") await controller.toggleAutostart();
      else if ((await controller.toggleAutoUpdate()) === false) updates.autoUpdateSwitchedOff();
    } catch (e) {
      if (isStale(e)) return;
      p.notify.error(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  const sw = (id: string, label: string, value: boolean | null, which: "autostart" | "update") => (
    <Switch id={id} className="st-switch" checked={value === true} disabled={value === null} busy={busy !== null}
      onChange={() => void run(which)} label={busy === which ? t("status.processing") : label} />
  );
  return (
    <section className="st-card st-row">
      {sw("switch-autostart", t("status.autostart"), s.autostartEnabled, "autostart")}
      {sw("switch-autoupdate", t("status.autoUpdate"), s.autoUpdateEnabled, "update")}
    </section>
  );
}

function EndpointsCard(p: StatusBodyProps & { cards: PanelCards; copyError(text: string): Promise<void> }) {
  const t = useT();
  const { state: s, controller, cards } = p;
  return (
    <section className="st-card" id="endpoints-card">
      <div className="st-row">
        <h3>{t("status.endpoints")}</h3>
        <span className="st-spacer" />
        <Button icon="refresh" onClick={() => void controller.checkAllEndpoints()}>{t("status.checkAll")}</Button>
        <button className="st-link" onClick={() => p.navigate("wizard", "llm")}>
          <Icon name="config" /> {t("status.configure")}
        </button>
      </div>
      {s.endpointSummary.length === 0 ? (
        <p className="st-muted">{endpointEmptyText(cards.known)}</p>
      ) : (
        <ul className="st-eps">
          {s.endpointSummary.map((row) => {
            const h = cards.endpointHealth[row.name];
            const cell = endpointCell(row, h);
            return (
              <li key={row.name} className={`st-ep${row.enabled ? "" : " st-dim"}`}>
                <span className="st-ep-name">
                  <Dot kind={endpointDot(row, h)} />
                  <span className="st-clip" title={row.name}>{row.name}</span>
                  {!row.enabled && <span className="st-tag">{t("status.endpointDisabled")}</span>}
                </span>
                <span className="st-ep-model st-muted st-clip" title={row.model}>{row.model}</span>
                <span
                  className={`st-ep-status${cell.copy ? " st-copyable" : ""}`}
                  title={cell.copy ?? cell.text}
                  onClick={cell.copy ? () => void p.copyError(cell.copy!) : undefined}
                >
                  {cell.text}
                </span>
                <span className="st-ep-check">
                  <Button onClick={() => void controller.checkEndpoint(row.name)}>{t("status.check")}</Button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function ImCard(p: StatusBodyProps & { cards: PanelCards }) {
  const t = useT();
  const rows = imRows(p.state.envDraft, p.cards.imHealth, p.cards.known === "running");
  return (
    <section className="st-card" id="im-card">
      <div className="st-row">
        <h3>{t("status.im")}</h3>
        <span className="st-spacer" />
        <Button icon="refresh" onClick={() => void p.controller.checkImChannels()}>{t("status.checkAll")}</Button>
        <button className="st-link" onClick={() => p.navigate("wizard", "im")}>
          <Icon name="config" /> {t("status.configure")}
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

function SkillsCard(p: StatusBodyProps & { cards: PanelCards }) {
  const t = useT();
  const card = skillsCard(p.cards.skillSummary, p.cards.known);
  return (
    <section className="st-card" id="skills-card">
      <div className="st-row">
        <h3>{t("status.skills")}</h3>
        <span className="st-spacer" />
        <button className="st-link" onClick={() => p.navigate("skills")}>
          <Icon name="skills" /> {t("status.manageSkills")}
        </button>
      </div>
      {card.kind === "connecting" && <p className="st-muted">{t("status.connecting")}</p>}
      {card.kind === "unreadable" && <p className="st-muted">{t("status.skillsUnreadable")}</p>}
      {card.kind === "stopped" && <p className="st-muted">{t("status.skillsStopped")}</p>}
      {card.kind === "summary" && (
        <p>
          {t("status.skillsSummary", {
            count: card.summary.count,
            system: card.summary.systemCount,
            external: card.summary.externalCount,
          })}
        </p>
      )}
    </section>
  );
}

function LogCard({ log, path }: { log: string; path: string }) {
  const t = useT();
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
        <h3>{t("status.log")}</h3>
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
          aria-label={t("status.scrollDown")}
          title={t("status.scrollDown")}
          onClick={() => {
            setFollow(true);
            if (box.current) box.current.scrollTop = box.current.scrollHeight;
          }}
        >
          <Icon name="arrowDown" />
        </button>
      )}
    </section>
  );
}

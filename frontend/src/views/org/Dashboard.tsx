// The monitoring dashboard ("看板"): statistics every 8 s.
import { t, type TextKey, valueText } from "../../i18n";
import { HEALTH_COLORS, Health, timeOf } from "./live";
import { outcomeKey, statusDistribution, taskFlow } from "./dashboard";
import { formatRelativeTime } from "../../ui/format";

type Stats = Record<string, unknown>;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function uptimeText(s: number): string {
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h ? `${h}h ${m}m` : `${m}m ${Math.floor(s % 60)}s`;
}

export function HealthDot({ stats }: { stats: Stats | null }) {
  if (!stats) return null;
  const h = (stats.health as Health) ?? "healthy";
  const anomalies = Array.isArray(stats.anomalies) ? stats.anomalies.length : 0;
  return (
    <span className="org-health" title={valueText("org.liveUi.health", h)}>
      <span className={`org-health-dot${h === "healthy" ? "" : " pulse"}`} style={{ background: HEALTH_COLORS[h] ?? HEALTH_COLORS.healthy }} />
      {anomalies > 0 && <span>{t("org.liveUi.anomalies", { count: anomalies })}</span>}
    </span>
  );
}

export function Dashboard({ stats, onSelectNode, nameOf = (id) => id, now = Date.now() }: {
  stats: Stats | null;
  onSelectNode(id: string): void;
  /** A node's name (its role title) by id. */
  nameOf?(id: string): string;
  now?: number;
}) {
  if (!stats) return <div className="panel muted">…</div>;
  const perNode = (Array.isArray(stats.per_node) ? stats.per_node : []) as Array<Record<string, unknown>>;
  const nodeStats = (stats.node_stats ?? {}) as Record<string, number>;
  const active = Object.entries(nodeStats)
    .filter(([k]) => k === "busy" || k === "waiting")
    .reduce((a, [, v]) => a + num(v), 0);
  const anomalies = (Array.isArray(stats.anomalies) ? stats.anomalies : []) as Array<{ node_id?: string; message?: string }>;
  const workload = (stats.department_workload ?? {}) as Record<string, unknown>;
  const flow = taskFlow(stats, nameOf);
  const distribution = statusDistribution(stats);
  const nodeTotal = distribution.reduce((a, x) => a + x.count, 0);
  const board = (Array.isArray(stats.recent_blackboard) ? stats.recent_blackboard : []) as Array<Record<string, unknown>>;
  const tiles: Array<[TextKey, string | number]> = [
    ["org.dashboard.nodes", num(stats.node_count)],
    ["org.dashboard.activeNodes", active],
    ["org.dashboard.pendingMessages", num(stats.pending_messages)],
    ["org.dashboard.pendingApprovals", num(stats.pending_approvals)],
    ["org.dashboard.completed", num(stats.total_tasks_completed)],
    ["org.dashboard.exchanged", num(stats.total_messages_exchanged)],
    ["org.dashboard.uptime", uptimeText(num(stats.uptime_s))],
  ];
  return (
    <div className="org-dashboard">
      <div className="org-tiles">
        {tiles.map(([k, v]) => (
          <div key={k} className="org-tile">
            <div className="org-tile-value">{v}</div>
            <div className="muted">{t(k)}</div>
          </div>
        ))}
      </div>
      {anomalies.length === 0 ? (
        <div className="org-ok">{t("org.dashboard.allGood")}</div>
      ) : (
        <ul className="org-anomalies">
          {anomalies.map((a, i) => (
            <li key={i}>
              {a.node_id}: {a.message}
            </li>
          ))}
        </ul>
      )}
      <section>
        <h4>{t("org.dashboard.statusDistribution")}</h4>
        <ul className="org-distribution">
          {distribution.map((x) => (
            <li key={x.status} data-status={x.status}>
              <span>{valueText("org.status", x.status)}</span>
              <span className="org-bar"><span style={{ width: `${nodeTotal ? (100 * x.count) / nodeTotal : 0}%` }} /></span>
              <strong>{x.count}</strong>
            </li>
          ))}
        </ul>
      </section>
      <section>
        <h4>{t("org.dashboard.workload")}</h4>
        <ul>
          {Object.entries(workload).map(([d, v]) => (
            <li key={d}>
              {d}: {typeof v === "object" ? JSON.stringify(v) : String(v)}
            </li>
          ))}
        </ul>
      </section>
      <section>
        <h4>{t("org.dashboard.matrix")}</h4>
        <div className="org-matrix">
          {perNode.map((n) => (
            <button key={String(n.id)} type="button" className="org-matrix-cell" data-node-id={String(n.id)} title={String(n.id)} onClick={() => onSelectNode(String(n.id))}>
              {nameOf(String(n.id))}
            </button>
          ))}
        </div>
      </section>
      <section>
        <h4>{t("org.dashboard.taskFlow")}</h4>
        <div className="org-flow">
          {flow.map(({ outcome, tasks }) => (
            <div key={outcome} className="org-flow-col" data-outcome={outcome}>
              <div className="org-flow-head">
                {t(outcomeKey(outcome))} <strong>{tasks.length}</strong>
              </div>
              <ul>
                {tasks.slice(0, 20).map((x, i) => (
                  <li key={x.id || i}>
                    {x.title}
                    {x.node && <small className="muted"> · {x.node}</small>}
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </div>
      </section>
      <section>
        <h4>{t("org.dashboard.recentBoard")}</h4>
        <ul>
          {board.slice(0, 10).map((x, i) => {
            const at = timeOf(x as { created_at?: number | string });
            return (
              <li key={i}>
                {String(x.content ?? "")}
                {at > 0 && <time className="muted" dateTime={new Date(at).toISOString()}> {formatRelativeTime(at, now)}</time>}
              </li>
            );
          })}
        </ul>
      </section>
    </div>
  );
}

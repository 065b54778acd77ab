// Token statistics: period choice, five panels that each render their own request's outcome.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import { backendRequest, boundToConnection } from "../../service/backend";
import { useT } from "../../i18n";
import { ServiceDown } from "../../ui/ServiceDown";
import { ServiceGate } from "../../ui/ServiceGate";
import { ReadFailed } from "../../ui/ReadFailed";
import {
  DEFAULT_PERIOD, PERIODS, endpointsText, formatCost, formatTokens, loadStats, localBucket, rowShares, timelineBars,
  type Fetch, type Part, type Period, type StatsResult, type SummaryRow,
} from "./tokenStats";
import "./tokenStats.css";
import { isStale } from "../../service/backend/connection";

export interface TokenStatsViewProps {
  serviceRunning: boolean;
  apiBaseUrl: string;
  onStartService?: () => void;
  fetchImpl?: Fetch;
}

export function TokenStatsView(p: TokenStatsViewProps) {
  const t = useT();
  const api = useMemo(() => ({ base: p.apiBaseUrl || "http://127.0.0.1:18901", request: boundToConnection(p.fetchImpl ?? backendRequest) }), [p.apiBaseUrl, p.fetchImpl]);
  const [period, setPeriod] = useState<Period>(DEFAULT_PERIOD);
  const [result, setResult] = useState<StatsResult | null>(null);
  const [loading, setLoading] = useState(false);
  const seq = useRef(0);

  const load = useCallback(async (per: Period) => {
    const n = ++seq.current;
    setLoading(true);
    let r: Awaited<ReturnType<typeof loadStats>>;
    try {
      r = await loadStats(api, per);
    } catch (e) {
      // An answer for a connection left meanwhile: the load under the new one shows instead.
      if (isStale(e)) return;
      throw e;
    }
    if (n !== seq.current) return;
    setResult(r);
    setLoading(false);
  }, [api]);

  // Period changes load; a failed load runs again as soon as the service runs.
  useEffect(() => {
    if (p.serviceRunning) void load(period);
  }, [period, p.serviceRunning, load]);

  const totals = result?.total.ok ? result.total.data : null;
  const retry = () => void load(period);
  return (
    <ServiceGate running={p.serviceRunning} down={<ServiceDown title={t("tokenStats.title")} onStart={p.onStartService} />}>
      <div className="token-stats" id="token-stats">
        <header className="ts-head">
          <h2>{t("tokenStats.title")}</h2>
          <div className="ts-periods" role="tablist">
            {PERIODS.map((x) => (
              <button key={x} type="button" role="tab" aria-selected={x === period} data-period={x}
                className={`btn small${x === period ? " primary" : ""}`} onClick={() => setPeriod(x)}>
                {t(`tokenStats.periods.${x}`)}
              </button>
            ))}
          </div>
          <button type="button" className="btn small" id="ts-refresh" disabled={loading} onClick={() => void load(period)}>
            <RefreshCw size={14} /> {t("tokenStats.refresh")}
          </button>
        </header>
        {!result && <p className="ts-muted">{t("tokenStats.loading")}</p>}
        {result?.failed && (
          <div id="ts-failed">
            <ReadFailed className="ts-error" title={t("tokenStats.loadFailed")} error={result.total.ok ? "" : result.total.error} onRetry={retry} />
          </div>
        )}
        {result && !result.failed && (
          <>
            <section className="ts-cards" id="ts-cards">
              {result.total.ok ? (
                <>
                  <Card label={t("tokenStats.totalTokens")} value={formatTokens(totals?.total_tokens)} />
                  <Card label={t("tokenStats.inputTokens")} value={formatTokens(totals?.total_input)} />
                  <Card label={t("tokenStats.outputTokens")} value={formatTokens(totals?.total_output)} />
                  <Card label={t("tokenStats.requests")} value={formatTokens(totals?.request_count)} />
                  <Card label={t("tokenStats.cost")} value={formatCost(totals?.total_cost)} />
                </>
              ) : <PartError part={result.total} onRetry={retry} />}
            </section>
            <section className="panel ts-panel" id="ts-timeline">
              <h3>{t("tokenStats.timeline")}</h3>
              {result.timeline.ok ? <Timeline points={result.timeline.data} /> : <PartError part={result.timeline} onRetry={retry} />}
            </section>
            <div className="ts-split">
              <Breakdown id="ts-endpoints" title={t("tokenStats.byEndpoint")} part={result.byEndpoint} onRetry={retry} />
              <Breakdown id="ts-operations" title={t("tokenStats.byOperation")} part={result.byOperation} onRetry={retry} />
            </div>
            <section className="panel ts-panel" id="ts-sessions">
              <h3>{t("tokenStats.sessions")}</h3>
              {!result.sessions.ok ? <PartError part={result.sessions} onRetry={retry} /> : result.sessions.data.length === 0 ? <Empty /> : (
                <table className="ts-table">
                  <thead>
                    <tr>
                      <th>{t("tokenStats.colSession")}</th><th>{t("tokenStats.colTokens")}</th><th>{t("tokenStats.colRequests")}</th>
                      <th>{t("tokenStats.colCost")}</th><th>{t("tokenStats.colEndpoints")}</th><th>{t("tokenStats.colLastCall")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {result.sessions.data.map((s) => (
                      <tr key={s.session_id}>
                        <td className="ts-mono" title={s.session_id}>{s.session_id}</td>
                        <td>{formatTokens(s.total_tokens)}</td>
                        <td>{s.request_count}</td>
                        <td>{formatCost(s.total_cost)}</td>
                        <td>{endpointsText(s.endpoints)}</td>
                        <td>{s.last_call ? localBucket(s.last_call) : ""}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </section>
            <p className="ts-muted ts-disclaimer">{t("tokenStats.disclaimer")}</p>
          </>
        )}
      </div>
    </ServiceGate>
  );
}

function Card({ label, value }: { label: string; value: string }) {
  return (
    <div className="panel ts-card">
      <div className="ts-muted">{label}</div>
      <div className="ts-value">{value}</div>
    </div>
  );
}

function Empty() {
  const t = useT();
  return <p className="ts-muted">{t("tokenStats.noData")}</p>;
}

function Timeline({ points }: { points: Parameters<typeof timelineBars>[0] }) {
  const t = useT();
  if (points.length === 0) return <Empty />;
  return (
    <div className="ts-chart">
      {timelineBars(points).map((b, i) => (
        <div key={`${b.point.time_bucket}-${i}`} className="ts-bar"
          title={[localBucket(b.point.time_bucket), t("tokenStats.tipInput", { n: b.point.total_input }),
            t("tokenStats.tipOutput", { n: b.point.total_output }), t("tokenStats.tipTotal", { n: b.point.total_tokens })].join("\n")}>
          <div className="ts-bar-out" style={{ height: `${b.output * 100}%` }} />
          <div className="ts-bar-in" style={{ height: `${b.input * 100}%` }} />
        </div>
      ))}
    </div>
  );
}

/** A part whose request failed: says so, with a retry of the period's requests. */
function PartError({ part, onRetry }: { part: Part<unknown>; onRetry: () => void }) {
  const t = useT();
  return <ReadFailed className="ts-error" title={t("tokenStats.partFailed", { error: part.ok ? "" : part.error })} error="" onRetry={onRetry} />;
}

function Breakdown({ id, title, part, onRetry }: { id: string; title: string; part: Part<SummaryRow[]>; onRetry: () => void }) {
  const t = useT();
  const shares = part.ok ? rowShares(part.data) : [];
  return (
    <section className="panel ts-panel" id={id}>
      <h3>{title}</h3>
      {!part.ok ? <PartError part={part} onRetry={onRetry} /> : part.data.length === 0 ? <Empty /> : (
        <table className="ts-table">
          <thead>
            <tr><th>{t("tokenStats.colName")}</th><th>{t("tokenStats.colTokens")}</th><th>{t("tokenStats.colRequests")}</th><th>{t("tokenStats.colCost")}</th></tr>
          </thead>
          <tbody>
            {part.data.map((r, i) => (
              <tr key={`${r.group_key}-${i}`}>
                <td>
                  <div>{r.group_key || "-"}</div>
                  <div className="ts-share"><div style={{ width: `${shares[i] * 100}%` }} /></div>
                </td>
                <td>{formatTokens(r.total_tokens)}</td>
                <td>{r.request_count}</td>
                <td>{formatCost(r.total_cost)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

// Collaboration dashboard: the live agent topology as an animated network.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Brain, RefreshCw, X } from "lucide-react";
import { backendRequest, boundToConnection } from "../../service/backend";
import { useT, valueText } from "../../i18n";
import { ServiceDown } from "../../ui/ServiceDown";
import { ServiceGate } from "../../ui/ServiceGate";
import { ReadFailed } from "../../ui/ReadFailed";
import { AgentIcon } from "../../ui/AgentIcon";
import { drawScene, readPalette, type Palette } from "./draw";
import { glyphSource } from "./glyphs";
import { Scene } from "./scene";
import { TopologyPoller, loadTopology, statsParts, topologyState, type Fetch, type TopoNode, type Topology } from "./topology";
import { THEME_EVERY_MS, shouldAnimate } from "./view";
import "./dashboard.css";

export interface DashboardViewProps {
  apiBaseUrl: string;
  visible: boolean;
  multiAgentEnabled: boolean;
  serviceRunning: boolean;
  onStartService?: () => void;
  fetchImpl?: Fetch;
}

function usePageVisible(): boolean {
  const [v, setV] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const on = () => setV(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return v;
}

export function DashboardView(p: DashboardViewProps) {
  const t = useT();
  const pageVisible = usePageVisible();
  const [topo, setTopo] = useState<Topology | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [card, setCard] = useState<{ node: TopoNode; x: number; y: number } | null>(null);
  const base = p.apiBaseUrl || "http://127.0.0.1:18901";
  const fetchImpl = useMemo(() => boundToConnection(p.fetchImpl ?? backendRequest), [p.fetchImpl]);
  const active = p.visible && p.multiAgentEnabled && p.serviceRunning;

  const poller = useMemo(
    () =>
      new TopologyPoller({
        load: () => loadTopology(base, fetchImpl),
        onData: (x) => {
          setTopo(x);
          setError(null);
        },
        onError: (e) => setError(e instanceof Error ? e.message : String(e)),
        setTimeout: (fn, ms) => window.setTimeout(fn, ms),
        clearTimeout: (id) => window.clearTimeout(id as number),
      }),
    [base, fetchImpl],
  );
  // Polls only while shown, in multi-agent mode, with the window visible.
  useEffect(() => {
    if (active && pageVisible) poller.start();
    return () => poller.stop();
  }, [poller, active, pageVisible]);

  const down = <ServiceDown title={t("dashboard.title")} onStart={p.onStartService} />;
  if (!p.multiAgentEnabled)
    return (
      <ServiceGate running={p.serviceRunning} down={down}>
        <div className="panel dashboard-off" id="dashboard">
          <Brain size={40} aria-hidden="true" />
          <p>{t("dashboard.enableHint")}</p>
        </div>
      </ServiceGate>
    );

  const stats = topo ? statsParts(topo.stats) : null;
  const state = topologyState(topo);
  return (
    <ServiceGate running={p.serviceRunning} down={down}>
      <div className="dashboard" id="dashboard">
        <header className="db-head">
          <h2>{t("dashboard.title")}</h2>
          <span className="db-stats" id="db-stats">
            {stats ? `${stats.requests} ${t("dashboard.requests")} · ${stats.successPct}% · ${stats.latencyS}s` : t("dashboard.noActivity")}
          </span>
          <button type="button" className="btn small" id="db-refresh" onClick={() => poller.refresh()}>
            <RefreshCw size={14} /> {t("dashboard.refresh")}
          </button>
        </header>
        {error && <ReadFailed className="db-error" title={t("dashboard.loadFailed", { error })} error="" onRetry={() => poller.refresh()} />}
        <div className="db-stage">
          <Canvas topo={topo} active={active && pageVisible} onPick={(n, x, y) => setCard(n ? { node: n, x, y } : null)} />
          {state !== "active" && !(error && !topo) && <p className="db-hint" id="db-hint">{t(state === "empty" ? "dashboard.waiting" : "dashboard.allDormant")}</p>}
          {card && <AgentCard node={card.node} x={card.x} y={card.y} onClose={() => setCard(null)} />}
        </div>
      </div>
    </ServiceGate>
  );
}

function Canvas({ topo, active, onPick }: { topo: Topology | null; active: boolean; onPick: (n: TopoNode | null, x: number, y: number) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const scene = useMemo(() => new Scene(), []);
  const loop = useRef({ raf: 0, last: 0, input: performance.now(), palette: null as Palette | null, paletteAt: 0 });
  const activeRef = useRef(active);
  activeRef.current = active;
  const kickRef = useRef(() => {});
  const glyphs = useMemo(() => glyphSource(() => kickRef.current()), []);

  const frame = useCallback((now: number) => {
    const L = loop.current;
    L.raf = 0;
    const c = canvas.current;
    const ctx = c?.getContext("2d");
    if (!c || !ctx) return;
    const busy = scene.step(now, L.last ? Math.min(100, now - L.last) : 16);
    L.last = now;
    if (!L.palette || now - L.paletteAt > THEME_EVERY_MS) {
      L.palette = readPalette();
      L.paletteAt = now;
    }
    const dpr = window.devicePixelRatio || 1;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    drawScene(ctx, scene, now, L.palette, glyphs);
    if (shouldAnimate({ visible: activeRef.current, pageVisible: true, sceneBusy: busy, sinceInputMs: now - L.input }))
      L.raf = requestAnimationFrame(frame);
    else L.last = 0;
  }, [scene, glyphs]);

  const kick = useCallback(() => {
    const L = loop.current;
    if (!L.raf && activeRef.current) L.raf = requestAnimationFrame(frame);
  }, [frame]);
  kickRef.current = kick;

  useEffect(() => {
    if (topo) scene.update(topo, performance.now());
    kick();
  }, [topo, scene, kick]);

  useEffect(() => {
    if (active) kick();
    else if (loop.current.raf) {
      cancelAnimationFrame(loop.current.raf);
      loop.current.raf = 0;
      loop.current.last = 0;
    }
  }, [active, kick]);

  useEffect(() => {
    const el = host.current;
    const c = canvas.current;
    if (!el || !c) return;
    const fit = () => {
      const dpr = window.devicePixelRatio || 1;
      const { width, height } = el.getBoundingClientRect();
      c.width = Math.max(1, Math.round(width * dpr));
      c.height = Math.max(1, Math.round(height * dpr));
      scene.resize(width, height);
      kick();
    };
    fit();
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => {
      ro.disconnect();
      if (loop.current.raf) cancelAnimationFrame(loop.current.raf);
      loop.current.raf = 0;
    };
  }, [scene, kick]);

  const input = () => {
    loop.current.input = performance.now();
    kick();
  };
  return (
    <div className="db-canvas" ref={host}>
      <canvas ref={canvas} onPointerMove={input}
        onClick={(e) => {
          input();
          const r = e.currentTarget.getBoundingClientRect();
          const hit = scene.hit(e.clientX - r.left, e.clientY - r.top);
          onPick(hit?.node ?? null, e.clientX - r.left, e.clientY - r.top);
        }} />
    </div>
  );
}

function AgentCard({ node, x, y, onClose }: { node: TopoNode; x: number; y: number; onClose: () => void }) {
  const t = useT();
  return (
    <div className="panel db-card" id="db-card" style={{ left: x + 12, top: y + 12 }} onClick={(e) => e.stopPropagation()}>
      <div className="db-card-head">
        <span className="db-card-dot" style={{ background: node.color }}><AgentIcon icon={node.icon} size={14} /></span>
        <strong>{node.name}</strong>
        <button type="button" className="db-x" aria-label={t("dashboard.close")} onClick={onClose}><X size={14} /></button>
      </div>
      {node.profile_id && <div className="db-muted">{t("dashboard.profile")}: {node.profile_id}</div>}
      <div>{valueText("dashboard.status", node.status)}</div>
      {node.conversation_title && <div>{t("dashboard.conversation")}: {node.conversation_title}</div>}
      <div>{t("dashboard.iteration", { n: node.iteration })} · {t("dashboard.tools", { n: node.tools_total })} · {t("dashboard.elapsed", { n: Math.round(node.elapsed_s) })}</div>
      {node.tools_executed.length > 0 && (
        <div className="db-muted">{t("dashboard.recentTools")}: {node.tools_executed.slice(-5).join(", ")}</div>
      )}
    </div>
  );
}

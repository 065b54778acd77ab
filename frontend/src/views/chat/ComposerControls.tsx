// The composer's pickers and switches: endpoint, agent, organisation, plan and thinking.
import { Bot, Brain, Building2, ChevronDown, Circle, ListChecks, X } from "lucide-react";
import { memo, useEffect, useRef, useState, type ReactNode } from "react";
import { useT } from "../../i18n";
import type { Composer } from "./controller";
import type { AgentProfile, Endpoint, Org, ThinkingDepth, ThinkingMode } from "./types";

const NEXT_MODE: Record<ThinkingMode, ThinkingMode> = { auto: "on", on: "off", off: "auto" };
const NEXT_DEPTH: Record<ThinkingDepth, ThinkingDepth> = { low: "medium", medium: "high", high: "low" };
const MODE_LABEL = { auto: "chat.thinkAuto", on: "chat.thinkOn", off: "chat.thinkOff" } as const;
const DEPTH_LABEL = { low: "chat.depthLow", medium: "chat.depthMedium", high: "chat.depthHigh" } as const;

export function healthClass(status: string | undefined): string {
  return status === "healthy" ? "ok" : status === "degraded" ? "warn" : status === "unhealthy" ? "bad" : "unknown";
}

function Menu({ label, children, testId }: { label: ReactNode; children: (close: () => void) => ReactNode; testId?: string }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const off = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", off);
    return () => document.removeEventListener("mousedown", off);
  }, [open]);
  return (
    <div className="picker" ref={ref}>
      <button type="button" className="btn picker-btn" onClick={() => setOpen(!open)} data-testid={testId}>
        {label} <ChevronDown size={12} />
      </button>
      {open && <div className="picker-menu">{children(() => setOpen(false))}</div>}
    </div>
  );
}

interface Props {
  composer: Composer;
  endpoints: Endpoint[];
  profiles: AgentProfile[];
  orgs: Org[];
  multiAgent: boolean;
  set(patch: Partial<Composer>): void;
}

export const ComposerControls = memo(function ComposerControls({ composer: c, endpoints, profiles, orgs, multiAgent, set }: Props) {
  const t = useT();
  const chosen = endpoints.find((e) => e.name === c.endpoint);
  const profile = profiles.find((p) => p.id === c.agentProfile);
  // A chosen endpoint that the list does not hold yet (it loads a moment after the page) reads as its name.
  let epLabel = chosen ? chosen.model || chosen.name : c.endpoint !== "auto" ? c.endpoint : t("chat.selectModel");
  if (c.endpoint === "auto" && multiAgent && profile?.preferred_endpoint) {
    const pref = endpoints.find((e) => e.name === profile.preferred_endpoint);
    epLabel += ` → ${pref ? pref.model : profile.preferred_endpoint}`;
  }
  const org = orgs.find((o) => o.id === c.orgId);
  return (
    <div className="composer-controls">
      <Menu label={epLabel} testId="chat-endpoint">
        {(close) => (
          <>
            <button type="button" className="picker-item" onClick={() => { set({ endpoint: "auto" }); close(); }}>{t("chat.selectModel")}</button>
            {endpoints.map((e) => (
              <button key={e.name} type="button" className={`picker-item${e.name === c.endpoint ? " active" : ""}`} onClick={() => { set({ endpoint: e.name }); close(); }}>
                <Circle size={9} className={`health ${healthClass(e.health?.status)}`} /> {e.model} <span className="muted">{e.name}</span>
              </button>
            ))}
          </>
        )}
      </Menu>
      {multiAgent && profiles.length > 0 && !c.orgMode && (
        <Menu label={<><Bot size={14} /> {profile ? `${profile.icon ?? ""} ${profile.name}` : t("chat.agentDefault")}</>}>
          {(close) => (
            <>
              <button type="button" className="picker-item" onClick={() => { set({ agentProfile: "default" }); close(); }}>{t("chat.agentDefault")}</button>
              {profiles.map((p) => (
                <button key={p.id} type="button" className="picker-item" onClick={() => { set({ agentProfile: p.id }); close(); }}>{p.icon} {p.name}</button>
              ))}
            </>
          )}
        </Menu>
      )}
      {multiAgent && orgs.length > 0 && (c.orgMode ? (
        <button type="button" className="btn active" onClick={() => set({ orgMode: false, orgId: null, orgNode: null })}>
          <Building2 size={14} /> {org?.name ?? c.orgId}
        </button>
      ) : (
        <Menu label={<><Building2 size={14} /> {t("chat.orgPick")}</>}>
          {(close) => orgs.map((o) => (
            <button key={o.id} type="button" className="picker-item" onClick={() => { set({ orgMode: true, orgId: o.id, orgNode: null }); close(); }}>{o.icon} {o.name}</button>
          ))}
        </Menu>
      ))}
      {c.orgMode && c.orgNode && (
        <span className="chip">
          {t("chat.orgTalking", { org: org?.name ?? c.orgId ?? "", node: ` / ${c.orgNode}` })}
          <button type="button" className="link" title={t("chat.clearNode")} onClick={() => set({ orgNode: null })}><X size={12} /></button>
        </span>
      )}
      <button type="button" className={`btn${c.planMode ? " active" : ""}`} onClick={() => set({ planMode: !c.planMode })} data-testid="chat-plan-toggle">
        <ListChecks size={14} /> {t("chat.plan")}
      </button>
      <button type="button" className={`btn${c.thinkingMode !== "auto" ? " active" : ""}`} onClick={() => set({ thinkingMode: NEXT_MODE[c.thinkingMode] })}>
        <Brain size={14} /> {t(MODE_LABEL[c.thinkingMode])}
      </button>
      {c.thinkingMode !== "off" && (
        <button type="button" className="btn" onClick={() => set({ thinkingDepth: NEXT_DEPTH[c.thinkingDepth] })}>{t(DEPTH_LABEL[c.thinkingDepth])}</button>
      )}
    </div>
  );
});

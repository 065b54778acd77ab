// Small panels around the message list: the floating plan, the sub-agent
// panel, the recent-conversation strip and the context gauge.
import { Bot, Check, ChevronDown, ChevronUp, Loader2, MessageSquare, X } from "lucide-react";
import { useState } from "react";
import { useT, valueText } from "../../i18n";
import { contextGauge } from "./format";
import type { AgentProfile, Conversation, Message, Plan, SubAgent, SubTask } from "./types";

/** The newest unfinished plan of the conversation. */
export function activePlan(messages: Message[]): Plan | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const p = messages[i].plan;
    if (p) return p.status === "in_progress" ? p : null;
  }
  return null;
}

export function PlanBar({ plan }: { plan: Plan }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const total = plan.steps.length;
  const done = plan.steps.filter((s) => s.status === "completed").length;
  const pct = total ? Math.round((done / total) * 100) : 0;
  const idx = plan.steps.findIndex((s) => s.status === "in_progress");
  const active = idx >= 0 ? idx : plan.steps.findIndex((s) => s.status === "pending");
  return (
    <div className="plan-bar" data-testid="chat-plan">
      <button type="button" className="plan-head" onClick={() => setOpen(!open)}>
        <span className="plan-summary">{plan.taskSummary}</span>
        <span className="muted">{done}/{total}</span>
        {open ? <ChevronDown size={14} /> : <ChevronUp size={14} />}
      </button>
      <div className="plan-progress"><div style={{ width: `${pct}%` }} /></div>
      {!open && (
        <div className="plan-active muted">
          {total > 0 && done === total ? t("chat.allDone")
            : active >= 0 ? `${t("chat.stepOf", { n: active + 1, total })} · ${plan.steps[active].description}` : ""}
        </div>
      )}
      {open && (
        <ol className="plan-steps">
          {plan.steps.map((s, i) => (
            <li key={s.id || i} className={`plan-step ${s.status}`}>
              <span className="plan-status">{s.status}</span> {s.description}
              {s.result && <div className="muted">{s.result}</div>}
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

export function SubAgentPanel({ agents, tasks, profiles }: { agents: SubAgent[]; tasks: SubTask[]; profiles: AgentProfile[] }) {
  const t = useT();
  const [page, setPage] = useState(0);
  if (!agents.length && !tasks.length) return null;
  const pages = Math.max(1, Math.ceil(tasks.length / 4));
  const cur = Math.min(page, pages - 1);
  return (
    <div className="subagents" data-testid="chat-subagents">
      {agents.length > 0 && (
        <div className="subagent-chips">
          <span className="muted">{t("chat.collaborating")}</span>
          {agents.map((a) => {
            const prof = profiles.find((p) => p.id === a.agentId);
            return (
              <span key={a.agentId} className={`chip ${a.status}`} title={a.reason}>
                {prof?.icon ?? <Bot size={12} />} {prof?.name ?? a.agentId}{" "}
                {a.status === "delegating" ? <Loader2 size={12} className="spin" /> : a.status === "done" ? <Check size={12} /> : <X size={12} />}
              </span>
            );
          })}
        </div>
      )}
      {tasks.length > 0 && (
        <div className="subtask-cards">
          {tasks.slice(cur * 4, cur * 4 + 4).map((s, i) => (
            <div key={i} className={`subtask ${s.status}`}>
              <div>{s.icon ?? <Bot size={14} />} {s.name}</div>
              <div className="muted">{valueText("chat.status", s.status)}</div>
              <div className="muted">
                {t("chat.iteration", { n: s.iteration ?? 0 })} · {t("chat.elapsed", { s: Math.round(s.elapsed_s ?? 0) })} · {t("chat.tools", { done: s.tools_executed ?? 0, total: s.tools_total ?? 0 })}
              </div>
            </div>
          ))}
          {pages > 1 && (
            <div className="subtask-pager">
              <button type="button" className="link" disabled={cur === 0} onClick={() => setPage(cur - 1)}>{t("chat.prevPage")}</button>
              <span className="muted">{cur + 1}/{pages}</span>
              <button type="button" className="link" disabled={cur >= pages - 1} onClick={() => setPage(cur + 1)}>{t("chat.nextPage")}</button>
            </div>
          )}
        </div>
      )}
    </div>
  );
}

export function RecentStrip({ conversations, profiles, streaming, activeId, onOpen }: {
  conversations: Conversation[]; profiles: AgentProfile[]; streaming: Record<string, true>; activeId: string | null; onOpen(id: string): void;
}) {
  const recent = conversations.slice().sort((a, b) => b.timestamp - a.timestamp).slice(0, 8);
  if (!recent.length) return null;
  return (
    <div className="recent-strip">
      {recent.map((c) => {
        const icon = profiles.find((p) => p.id === c.agentProfileId)?.icon;
        return (
          <button key={c.id} type="button" title={c.title} onClick={() => onOpen(c.id)}
            className={`recent${streaming[c.id] || c.status === "running" ? " pulsing" : ""}${c.id === activeId ? " active" : ""}`}>
            {icon ?? <MessageSquare size={14} />}
          </button>
        );
      })}
    </div>
  );
}

export function ContextGauge({ used, limit }: { used?: number; limit?: number }) {
  const g = contextGauge(used, limit);
  if (!g) return null;
  const r = 8;
  const c = 2 * Math.PI * r;
  return (
    <svg className={`ctx-gauge ${g.color}`} width="22" height="22" viewBox="0 0 22 22" data-testid="chat-context">
      <title>{g.tooltip}</title>
      <circle cx="11" cy="11" r={r} className="ctx-track" />
      <circle cx="11" cy="11" r={r} className="ctx-fill" strokeDasharray={`${c * g.ratio} ${c}`} transform="rotate(-90 11 11)" />
    </svg>
  );
}

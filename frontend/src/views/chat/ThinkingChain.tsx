// The thinking chain of an answer: one group per iteration with its thoughts,
// narrative, tool steps and context compressions.
import { Ban, Check, ChevronDown, ChevronRight, Loader2, SkipForward, X } from "lucide-react";
import { useT } from "../../i18n";
import { compressedText } from "./format";
import type { ChainEntry, ChainGroup, ToolCall } from "./types";

interface Props {
  groups: ChainGroup[];
  streaming: boolean;
  onToggle(index: number): void;
  onExpandAll(): void;
  onSkip(): void;
}

function Entry({ e, onSkip }: { e: ChainEntry; onSkip(): void }) {
  const t = useT();
  switch (e.kind) {
    case "thinking":
      return <div className="chain-thinking">{e.content}</div>;
    case "text":
      return <div className="chain-text">{e.content}</div>;
    case "compressed":
      return <div className="chain-compressed muted">{compressedText(e.beforeTokens, e.afterTokens)}</div>;
    case "tool_start":
      return (
        <div className={`chain-tool ${e.status}`} data-tool={e.tool}>
          {e.status === "running" ? <Loader2 size={13} className="spin" /> : e.status === "error" ? <X size={13} />
            : e.status === "stopped" ? <Ban size={13} /> : <Check size={13} />}
          <span className="chain-tool-desc">{e.description || e.tool}</span>
          {e.status === "running" && (
            <button type="button" className="chain-skip" title={t("chat.skip")} onClick={onSkip}>
              <SkipForward size={12} />
            </button>
          )}
        </div>
      );
    case "tool_end":
      return e.result ? <div className={`chain-result ${e.status}`}>{e.result.length > 400 ? e.result.slice(0, 400) + "…" : e.result}</div> : null;
  }
}

export function ThinkingChain({ groups, streaming, onToggle, onExpandAll, onSkip }: Props) {
  const t = useT();
  const entries = groups.reduce((n, g) => n + g.entries.length, 0);
  if (!streaming && entries > 0 && groups.every((g) => g.collapsed)) {
    return (
      <button type="button" className="chain-summary muted" onClick={onExpandAll}>
        <ChevronRight size={14} /> {t("chat.chainCollapsed", { count: entries })}
      </button>
    );
  }
  return (
    <div className="chain" data-testid="chat-chain">
      {groups.map((g, i) => {
        const live = streaming && i === groups.length - 1;
        const head = live ? t("chat.processing") : g.hasThinking ? t("chat.thoughtFor", { seconds: (g.durationMs / 1000).toFixed(1) }) : t("chat.processed");
        if (!g.entries.length && !live) return <div key={i} className="chain-head muted">{t("chat.processed")}</div>;
        return (
          <div key={i} className="chain-group" data-iteration={g.iteration}>
            <button type="button" className="chain-head muted" onClick={() => onToggle(i)}>
              {g.collapsed ? <ChevronRight size={14} /> : <ChevronDown size={14} />}
              {live && <Loader2 size={12} className="spin" />} {head}
            </button>
            {!g.collapsed && g.entries.map((e, j) => <Entry key={j} e={e} onSkip={onSkip} />)}
          </div>
        );
      })}
    </div>
  );
}

/** Messages without a chain: thinking in a foldable block, tool calls in a list. */
export function PlainSteps({ thinking, toolCalls }: { thinking?: string; toolCalls?: ToolCall[] }) {
  const t = useT();
  return (
    <>
      {thinking && (
        <details className="chain-plain">
          <summary className="muted">{t("chat.thinking")}</summary>
          <div className="chain-thinking">{thinking}</div>
        </details>
      )}
      {toolCalls && toolCalls.length > 0 && (
        <ul className="chain-plain-tools muted">
          {toolCalls.map((c, i) => (
            <li key={i}>{c.status === "running" ? <Loader2 size={12} className="spin" /> : c.status === "stopped" ? <Ban size={12} /> : <Check size={12} />} {c.tool}</li>
          ))}
        </ul>
      )}
    </>
  );
}

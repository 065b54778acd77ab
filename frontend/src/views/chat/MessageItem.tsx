// One message: user, assistant (chain, answer, question, artifacts) or a system note.
import { CircleAlert, Paperclip } from "lucide-react";
import { memo } from "react";
import { useT } from "../../i18n";
import type { QuestionAnswer } from "./askUser";
import { AnswerText } from "./AnswerText";
import { AskUserCard } from "./AskUserCard";
import { Artifacts, type ArtifactEnv } from "./Artifacts";
import { clockTime, visibleAnswer } from "./format";
import { Markdown } from "./Markdown";
import { PlainSteps, ThinkingChain } from "./ThinkingChain";
import type { DisplayMode, Message } from "./types";

export interface ItemActions {
  toggleGroup(msgId: string, index: number): void;
  expandAll(msgId: string): void;
  skip(): void;
  answer(msgId: string, a: Record<string, QuestionAnswer>): void;
}

interface Props {
  m: Message;
  mode: DisplayMode;
  showChain: boolean;
  canAnswer: boolean;
  env: ArtifactEnv;
  actions: ItemActions;
}

export const MessageItem = memo(function MessageItem({ m, mode, showChain, canAnswer, env, actions }: Props) {
  const t = useT();
  if (m.role === "system") {
    return (
      <div className={`msg msg-system ${mode}`} data-role="system">
        <Markdown text={m.content} />
      </div>
    );
  }
  if (m.role === "user") {
    return (
      <div className={`msg msg-user ${mode}`} data-role="user">
        <div className="msg-body">
          {m.attachments && m.attachments.length > 0 && (
            <div className="msg-attachments">
              {m.attachments.map((a, i) => a.type === "image" && a.previewUrl
                ? <img key={i} src={a.previewUrl} alt={a.name} className="msg-thumb" />
                : <span key={i} className="chip"><Paperclip size={12} /> {a.name}</span>)}
            </div>
          )}
          <div className="msg-text">{m.content}</div>
        </div>
        <div className="msg-time muted">{clockTime(m.timestamp)}</div>
      </div>
    );
  }
  const text = visibleAnswer(m.content);
  const hasChain = !!m.thinkingChain && m.thinkingChain.length > 0;
  return (
    <div className={`msg msg-assistant ${mode}${m.streaming ? " streaming" : ""}${m.error ? " error" : ""}`} data-role="assistant"
      data-streaming={m.streaming ? "1" : "0"} data-error={m.error ? "1" : undefined}>
      {m.agentName && <div className="msg-agent muted">{m.agentName}</div>}
      <div className="msg-body">
        {showChain && (hasChain
          ? <ThinkingChain groups={m.thinkingChain!} streaming={!!m.streaming} onToggle={(i) => actions.toggleGroup(m.id, i)}
              onExpandAll={() => actions.expandAll(m.id)} onSkip={actions.skip} />
          : <PlainSteps thinking={m.thinking} toolCalls={m.toolCalls} />)}
        {m.streaming && !text && <div className="typing"><span /><span /><span /></div>}
        {text && (
          <div className={`msg-text${m.error ? " msg-error" : ""}`} data-testid="chat-answer">
            {m.error && <span className="msg-error-mark" title={t("chat.errorMark")}><CircleAlert size={14} /></span>}
            <AnswerText text={text} streaming={!!m.streaming} />
          </div>
        )}
        {m.stopped && !m.streaming && text !== t("chat.aborted") && (
          <div className="msg-stopped muted" data-testid="chat-stopped">{t("chat.stoppedMark")}</div>
        )}
        {m.askUser && <AskUserCard card={m.askUser} disabled={!canAnswer} onAnswer={(a) => actions.answer(m.id, a)} />}
        {m.artifacts && m.artifacts.length > 0 && <Artifacts items={m.artifacts} env={env} />}
      </div>
      <div className="msg-time muted">{clockTime(m.timestamp)}</div>
    </div>
  );
});

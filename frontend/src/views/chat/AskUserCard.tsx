// A question of the agent, answered by clicks or typed text.
import { useState } from "react";
import { useT } from "../../i18n";
import { answersOnClick, questionsOf, type QuestionAnswer } from "./askUser";
import type { AskUser } from "./types";

export function AskUserCard({ card, disabled, onAnswer }: { card: AskUser; disabled: boolean; onAnswer(a: Record<string, QuestionAnswer>): void }) {
  const t = useT();
  const qs = questionsOf(card);
  const [answers, setAnswers] = useState<Record<string, QuestionAnswer>>({});
  const [otherOpen, setOtherOpen] = useState<Record<string, boolean>>({});
  if (card.answered) {
    return (
      <div className="ask-card answered">
        <div className="ask-q">{card.question || qs.map((q) => q.prompt).join(" | ")}</div>
        <div className="muted">{t("chat.answered")}：{card.answer}</div>
      </div>
    );
  }
  const oneClick = answersOnClick(card);
  const get = (id: string): QuestionAnswer => answers[id] ?? { ids: [], other: null };
  const choose = (qid: string, optId: string, multiple: boolean) => {
    const cur = get(qid);
    const ids = multiple ? (cur.ids.includes(optId) ? cur.ids.filter((x) => x !== optId) : [...cur.ids, optId]) : [optId];
    const next = { ...answers, [qid]: { ...cur, ids } };
    if (oneClick) onAnswer(next);
    else setAnswers(next);
  };
  return (
    <div className="ask-card" data-testid="chat-ask">
      {card.question && qs.length > 1 && <div className="ask-q">{card.question}</div>}
      {qs.map((q) => {
        const a = get(q.id);
        const showOther = otherOpen[q.id] || q.options.length === 0;
        return (
          <div key={q.id} className="ask-question">
            <div className="ask-q">{q.prompt}</div>
            <div className="ask-options">
              {q.options.map((o) => (
                <button key={o.id} type="button" disabled={disabled} className={`btn${a.ids.includes(o.id) ? " primary" : ""}`}
                  onClick={() => choose(q.id, o.id, !!q.allow_multiple)}>
                  {o.label}
                </button>
              ))}
              {q.options.length > 0 && (
                <button type="button" className="btn" disabled={disabled} onClick={() => setOtherOpen({ ...otherOpen, [q.id]: !otherOpen[q.id] })}>
                  {t("chat.other")}
                </button>
              )}
            </div>
            {showOther && (
              <input className="ask-other" value={a.other ?? ""} disabled={disabled}
                onChange={(e) => setAnswers({ ...answers, [q.id]: { ...a, ids: q.allow_multiple ? a.ids : [], other: e.target.value } })} />
            )}
          </div>
        );
      })}
      {(!oneClick || Object.values(otherOpen).some(Boolean)) && (
        <button type="button" className="btn primary" disabled={disabled} onClick={() => onAnswer(answers)}>{t("chat.submit")}</button>
      )}
    </div>
  );
}

// Answers to the agent's questions: the text sent to the backend and the
// readable form shown in the user's message.
import type { AskQuestion, AskUser } from "./types";

export interface QuestionAnswer {
  ids: string[];
  /** Free text typed under "其他（手动输入）"; null when not used. */
  other: string | null;
}

/** The questions of a card; a plain question becomes one single-choice question. */
export function questionsOf(a: AskUser): AskQuestion[] {
  if (a.questions && a.questions.length) return a.questions;
  return [{ id: "__single__", prompt: a.question, options: a.options ?? [], allow_multiple: false }];
}

const other = (q: QuestionAnswer) => (q.other !== null && q.other.trim() !== "" ? q.other.trim() : null);

function oneValue(q: AskQuestion, a: QuestionAnswer): string | string[] {
  const text = other(a);
  if (q.allow_multiple) {
    const parts = [...a.ids, ...(text !== null ? [`OTHER:${text}`] : [])];
    return parts;
  }
  if (a.ids.length) return a.ids[0];
  return text !== null ? `OTHER:${text}` : "";
}

/** The answer text sent to the backend. */
export function answerText(card: AskUser, answers: Record<string, QuestionAnswer>): string {
  const qs = questionsOf(card);
  const empty: QuestionAnswer = { ids: [], other: null };
  if (qs.length === 1) {
    const q = qs[0];
    const a = answers[q.id] ?? empty;
    const text = other(a);
    if (!a.ids.length && text !== null) return text;
    const v = oneValue(q, a);
    return Array.isArray(v) ? v.join(",") : v;
  }
  const out: Record<string, string | string[]> = {};
  for (const q of qs) out[q.id] = oneValue(q, answers[q.id] ?? empty);
  return JSON.stringify(out);
}

/** The readable form: per question its prompt, ": " and the labels; " | " between questions. */
export function answerDisplay(card: AskUser, answers: Record<string, QuestionAnswer>): string {
  return questionsOf(card)
    .map((q) => {
      const a = answers[q.id] ?? { ids: [], other: null };
      const labels = a.ids.map((id) => q.options.find((o) => o.id === id)?.label ?? id);
      const text = other(a);
      if (text !== null) labels.push(text);
      return `${q.prompt}: ${labels.join(", ")}`;
    })
    .join(" | ");
}

/** Whether a click on an option answers at once (one single-choice question). */
export function answersOnClick(card: AskUser): boolean {
  const qs = questionsOf(card);
  return qs.length === 1 && !qs[0].allow_multiple && qs[0].options.length > 0;
}

/** Whether nothing was chosen or typed for any question of the card. */
export function isEmptyAnswer(card: AskUser, answers: Record<string, QuestionAnswer>): boolean {
  return questionsOf(card).every((q) => {
    const a = answers[q.id];
    return !a || (a.ids.length === 0 && other(a) === null);
  });
}

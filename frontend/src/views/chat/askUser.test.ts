import { describe, expect, it } from "vitest";
import { answerDisplay, answerText, answersOnClick, type QuestionAnswer } from "./askUser";
import type { AskUser } from "./types";

const single: AskUser = { question: "用哪种语言？", options: [{ id: "py", label: "Python" }, { id: "go", label: "Go" }] };
const multi: AskUser = { question: "选功能", questions: [{ id: "__single__", prompt: "选功能", options: [{ id: "a", label: "登录" }, { id: "b", label: "搜索" }], allow_multiple: true }] };
const several: AskUser = {
  question: "",
  questions: [
    { id: "lang", prompt: "语言", options: [{ id: "py", label: "Python" }] },
    { id: "feat", prompt: "功能", options: [{ id: "a", label: "登录" }, { id: "b", label: "搜索" }], allow_multiple: true },
    { id: "note", prompt: "备注", options: [] },
  ],
};
const A = (ids: string[], other: string | null = null): QuestionAnswer => ({ ids, other });

describe("answers to questions", () => {
  const cases: Array<[string, AskUser, Record<string, QuestionAnswer>, string, string]> = [
    ["one option", single, { __single__: A(["go"]) }, "go", "用哪种语言？: Go"],
    ["free text alone", single, { __single__: A([], " Rust ") }, "Rust", "用哪种语言？: Rust"],
    ["two options and free text", multi, { __single__: A(["a", "b"], "导出") }, "a,b,OTHER:导出", "选功能: 登录, 搜索, 导出"],
    ["several questions", several, { lang: A(["py"]), feat: A(["b"], "导出"), note: A([], "尽快") },
      JSON.stringify({ lang: "py", feat: ["b", "OTHER:导出"], note: "OTHER:尽快" }), "语言: Python | 功能: 搜索, 导出 | 备注: 尽快"],
  ];
  it.each(cases)("%s", (_n, card, answers, text, display) => {
    expect(answerText(card, answers)).toBe(text);
    expect(answerDisplay(card, answers)).toBe(display);
  });

  it("only a single single-choice question answers on the click", () => {
    expect(answersOnClick(single)).toBe(true);
    expect(answersOnClick(multi)).toBe(false);
    expect(answersOnClick(several)).toBe(false);
    expect(answersOnClick({ question: "说说看" })).toBe(false);
  });
});

// @vitest-environment happy-dom
// The message list in a real React root: a reader scrolled up stays where he
// is while answers grow, and a message he sends brings the end into view.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import type { ArtifactEnv } from "./Artifacts";
import type { ItemActions } from "./MessageItem";
import { MessageList } from "./MessageList";
import type { Message } from "./types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
let root: Root | null = null;
beforeAll(() => void setLanguage("zh"));
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const env: ArtifactEnv = { apiBaseUrl: "http://127.0.0.1:9", localDesktop: false, dataRoot: "", askConfirm: () => {} };
const actions: ItemActions = { toggleGroup: () => {}, expandAll: () => {}, skip: () => {}, answer: () => {} };
const msg = (i: number, role: Message["role"] = i % 2 ? "assistant" : "user"): Message => ({ id: `m${i}`, role, content: `第 ${i} 条`, timestamp: i });
const list = (n: number) => Array.from({ length: n }, (_, i) => msg(i));

function render(messages: Message[], sendSeq: number, streaming = false) {
  act(() => root!.render(
    <MessageList convId="c1" messages={messages} streaming={streaming} mode="flat" showChain canAnswer env={env} actions={actions} sendSeq={sendSeq} />,
  ));
}

describe("message list scrolling", () => {
  it("a message sent while scrolled up in a long conversation brings the end into view", () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
    render(list(200), 0);
    const el = document.querySelector<HTMLDivElement>("[data-testid=chat-messages]")!;
    // The engine's geometry: a long list in a short window.
    let height = 20_000;
    Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => height });
    Object.defineProperty(el, "clientHeight", { configurable: true, get: () => 500 });
    // The reader scrolls far up.
    act(() => {
      el.scrollTop = 1_000;
      el.dispatchEvent(new Event("scroll"));
    });
    // Another answer grows: the reader stays where he is.
    height = 20_100;
    render([...list(200), msg(200, "assistant")], 0);
    expect(el.scrollTop).toBe(1_000);
    // He sends: the new message comes into view.
    height = 20_300;
    render([...list(201), msg(201, "user"), { ...msg(202, "assistant"), content: "", streaming: true }], 1, true);
    expect(el.scrollTop).toBe(20_300);
  });
});

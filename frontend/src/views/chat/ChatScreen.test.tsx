// @vitest-environment happy-dom
// The chat screen in a real React root over a controller that talks to a
// loopback backend: a flicker of the service state keeps the composer, its
// typed text and its attachments; sending waits for the service.
import { act, useState, useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { setLanguage, t } from "../../i18n";
import { ChatScreen } from "./ChatScreen";
import type { ChatController } from "./controller";
import { sse } from "./testBackend";
import { untilRendered } from "../../service/testWait";
import { hits, setup, teardown } from "./testController";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
let root: Root | null = null;
beforeAll(() => {
  setLanguage("zh");
  (window as unknown as { happyDOM: { settings: { fetch: { disableSameOriginPolicy: boolean } } } }).happyDOM.settings.fetch.disableSameOriginPolicy = true;
});
afterEach(async () => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  await teardown();
});

let setRunning: (on: boolean) => void = () => {};
function Host({ ctl }: { ctl: ChatController }) {
  const snap = useSyncExternalStore(ctl.subscribe, ctl.get, ctl.get);
  const [running, set] = useState(true);
  setRunning = set;
  return <ChatScreen ctl={ctl} snap={snap} profiles={[]} orgs={[]} endpoints={[]} serviceRunning={running}
    apiBaseUrl="http://127.0.0.1:9" multiAgentEnabled={false} localDesktop={false} dataRoot="" />;
}

/** Until `ok()` holds, the loopback answers meanwhile rendered inside act(). */
const until = (ok: () => unknown) => untilRendered(() => !!ok());

const box = () => document.querySelector<HTMLTextAreaElement>("[data-testid=chat-input]")!;
const sendButton = () => document.querySelector<HTMLButtonElement>("[data-testid=chat-send]")!;
const chips = () => Array.from(document.querySelectorAll("[data-testid=chat-attachments] .chip")).map((c) => c.textContent);

describe("chat screen while the service state flickers", () => {
  it("keeps the composer with its text and attachments and sends only while the service runs", async () => {
    const { ctl, b } = await setup({ "POST /api/chat": { stream: [sse({ type: "text_delta", content: "好" }), sse({ type: "done" })] } });
    const host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
    const r = root;
    act(() => r.render(<Host ctl={ctl} />));
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box(), "写了一半的话");
      box().dispatchEvent(new Event("input", { bubbles: true }));
    });
    const input = document.querySelector<HTMLInputElement>("[data-testid=chat-composer] input[type=file]")!;
    Object.defineProperty(input, "files", { configurable: true, value: [new File(["png"], "图.png", { type: "image/png" })] });
    await act(async () => void input.dispatchEvent(new Event("change", { bubbles: true })));
    await until(() => chips().length === 1);
    const mounted = box();

    act(() => setRunning(false)); // one failed health check
    expect(document.querySelector("[data-service-down]")).not.toBeNull();
    expect(box()).toBe(mounted);
    expect(box().value).toBe("写了一半的话");
    expect(chips()).toEqual(["图.png"]);
    expect(sendButton().disabled).toBe(true);
    act(() => box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(box().value).toBe("写了一半的话");

    act(() => setRunning(true));
    expect(box()).toBe(mounted);
    expect(chips()).toEqual(["图.png"]);
    act(() => sendButton().click());
    await until(() => hits(b, "POST /api/chat").length === 1);
    const body = hits(b, "POST /api/chat")[0].body as { message: string; attachments: Array<{ name: string }> };
    expect(body.message).toBe("写了一半的话");
    expect(body.attachments.map((a) => a.name)).toEqual(["图.png"]);
  });
});

describe("a conversation list the server cannot give", () => {
  it("says it could not be read instead of showing an empty list, and reads it again on retry", async () => {
    const { ctl, b } = await setup({ "GET /api/sessions": { status: 500, json: { detail: "列表坏了" } } });
    const host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
    const r = root;
    act(() => r.render(<Host ctl={ctl} />));
    act(() => ctl.setServiceRunning(true));
    await until(() => document.querySelector("[data-testid=chat-list-error]"));
    expect(hits(b, "GET /api/sessions")).toHaveLength(6);
    const list = document.querySelector("[data-testid=chat-conversations]")!;
    expect(list.textContent).not.toContain(t("chat.noConversations"));
    expect(document.querySelector("[data-testid=chat-list-error]")!.textContent).toContain(t("chat.listFailed"));
    b.routes["GET /api/sessions"] = { json: { ready: true, sessions: [{ id: "s1", title: "服务端的对话", timestamp: 100, messageCount: 0 }] } };
    act(() => document.querySelector<HTMLButtonElement>("[data-testid=chat-list-retry]")!.click());
    await until(() => document.querySelector("[data-conv-id=s1]"));
    expect(document.querySelector("[data-testid=chat-list-error]")).toBeNull();
  });
});

// @vitest-environment happy-dom
// The composer in a real React root over a controller that talks to a
// loopback backend: what is in the box when send is pressed is what goes out,
// however the view's first load re-renders it meanwhile.
import { act, useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { Composer } from "./Composer";
import type { ChatController } from "./controller";
import { sse } from "./testBackend";
import { untilRendered } from "../../service/testWait";
import { hits, setup, teardown, until as untilInAct } from "./testController";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
let root: Root | null = null;
beforeAll(() => {
  setLanguage("zh");
  // The page is served from elsewhere than the loopback backend, as in the program.
  (window as unknown as { happyDOM: { settings: { fetch: { disableSameOriginPolicy: boolean } } } }).happyDOM.settings.fetch.disableSameOriginPolicy = true;
});
afterEach(async () => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  await teardown();
});

function Host({ ctl, base = "http://127.0.0.1:9" }: { ctl: ChatController; base?: string }) {
  const snap = useSyncExternalStore(ctl.subscribe, ctl.get, ctl.get);
  return <Composer ctl={ctl} snap={snap} endpoints={[]} profiles={[]} orgs={[]} multiAgent={false} apiBaseUrl={base} />;
}

const box = () => document.querySelector<HTMLTextAreaElement>("[data-testid=chat-input]")!;
/** What the engine does on a key press: the box's value changes, then "input" is dispatched. */
const setBox = (v: string) => Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box(), v);
const fireInput = () => box().dispatchEvent(new Event("input", { bubbles: true }));
const clickSend = () => document.querySelector<HTMLButtonElement>("[data-testid=chat-send]")!.click();

/** Until `ok()` holds, the loopback answers meanwhile rendered inside act(). */
const until = (ok: () => unknown) => untilRendered(() => !!ok());

const ANSWER = { stream: [sse({ type: "text_delta", content: "好" }), sse({ type: "done" })] };

async function mount(routes = {}, uploadsToBackend = false) {
  const env = await setup({ "POST /api/chat": ANSWER, ...routes });
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  const r = root;
  act(() => r.render(<Host ctl={env.ctl} base={uploadsToBackend ? env.b.base : undefined} />));
  return env;
}

const chips = () => Array.from(document.querySelectorAll("[data-testid=chat-attachments] .chip"));
/** Files chosen in the file picker. */
async function pick(...files: File[]) {
  const input = document.querySelector<HTMLInputElement>("[data-testid=chat-composer] input[type=file]")!;
  Object.defineProperty(input, "files", { configurable: true, value: files });
  await act(async () => void input.dispatchEvent(new Event("change", { bubbles: true })));
}

/** The first load: sessions, busy marks and context figures arrive and each re-renders the composer. */
async function firstLoad(ctl: ChatController) {
  await act(async () => {
    ctl.setServiceRunning(true);
    await untilInAct(() => ctl.get().context.limit === 10);
  });
}

describe("composer during the view's first load", () => {
  it.each([
    ["a re-render between the change of the box and its input event", true],
    ["the input event lost to that re-render altogether", false],
  ])("%s: the typed text is sent", async (_name, inputAfter) => {
    const { ctl, b } = await mount();
    setBox("hello");
    await firstLoad(ctl);
    if (inputAfter) act(() => fireInput());
    expect(box().value).toBe("hello");
    act(() => clickSend());
    await until(() => hits(b, "POST /api/chat").length === 1);
    expect((hits(b, "POST /api/chat")[0].body as { message: string }).message).toBe("hello");
    expect(box().value).toBe("");
    expect(ctl.get().messages.map((m) => [m.role, m.content])[0]).toEqual(["user", "hello"]);
  });

  it("text typed before the load settles stays in the box and is sent after it", async () => {
    const { ctl, b } = await mount();
    act(() => {
      setBox("你好");
      fireInput();
    });
    await firstLoad(ctl);
    expect(box().value).toBe("你好");
    act(() => clickSend());
    await until(() => hits(b, "POST /api/chat").length === 1);
    expect((hits(b, "POST /api/chat")[0].body as { message: string }).message).toBe("你好");
  });

  it("a send refused for a conversation busy elsewhere keeps the text in the box", async () => {
    const { ctl, b } = await mount();
    act(() => ctl.newConversation());
    const id = ctl.get().activeId!;
    act(() => ctl.handleWs("chat:busy", { conversation_id: id, client_id: "phone" }));
    act(() => {
      setBox("稍后再发");
      fireInput();
    });
    expect(document.querySelector<HTMLButtonElement>("[data-testid=chat-send]")!.disabled).toBe(true);
    act(() => box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(box().value).toBe("稍后再发");
    expect(hits(b, "POST /api/chat")).toEqual([]);
  });

  it("text put in by a command replaces the box and the send clears it", async () => {
    const { b } = await mount();
    act(() => {
      setBox("/skill web-search");
      fireInput();
    });
    act(() => clickSend());
    expect(box().value).toBe("请使用技能「web-search」来帮我：");
    act(() => {
      setBox(`${box().value}查天气`);
      fireInput();
    });
    act(() => clickSend());
    await until(() => hits(b, "POST /api/chat").length === 1);
    expect((hits(b, "POST /api/chat")[0].body as { message: string }).message).toBe("请使用技能「web-search」来帮我：查天气");
    expect(box().value).toBe("");
  });
});

describe("pending attachments", () => {
  it("a new conversation starts without them", async () => {
    const { ctl } = await mount();
    await pick(new File(["png"], "图.png", { type: "image/png" }));
    await until(() => chips().length === 1);
    act(() => ctl.newConversation());
    expect(chips()).toEqual([]);
  });

  it("sending keeps those still uploading for the next message", async () => {
    const { b } = await mount({ "POST /api/upload": { stream: [JSON.stringify({ url: "/api/uploads/doc.pdf" })], hold: true } }, true);
    await pick(new File(["png"], "图.png", { type: "image/png" }), new File(["%PDF"], "doc.pdf", { type: "application/pdf" }));
    await until(() => chips().length === 2 && hits(b, "POST /api/upload").length === 1);
    act(() => {
      setBox("先看图");
      fireInput();
    });
    act(() => clickSend());
    await until(() => hits(b, "POST /api/chat").length === 1);
    const first = hits(b, "POST /api/chat")[0].body as { attachments: Array<{ name: string }> };
    expect(first.attachments.map((a) => a.name)).toEqual(["图.png"]);
    expect(chips().map((c) => [c.textContent, c.classList.contains("uploading")])).toEqual([["doc.pdf", true]]);
    b.release();
    await until(() => !chips()[0]?.classList.contains("uploading"));
    await until(() => !!document.querySelector("[data-testid=chat-send]"));
    act(() => {
      setBox("再看文档");
      fireInput();
    });
    act(() => clickSend());
    await until(() => hits(b, "POST /api/chat").length === 2);
    const second = hits(b, "POST /api/chat")[1].body as { attachments: Array<{ name: string; url: string }> };
    expect(second.attachments).toEqual([{ type: "document", name: "doc.pdf", url: `${b.base}/api/uploads/doc.pdf`, mime_type: "application/pdf" }]);
    expect(chips()).toEqual([]);
  });
});


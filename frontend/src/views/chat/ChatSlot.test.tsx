// @vitest-environment happy-dom
// The chat as the app root mounts it, in a real React root over the page's own request door, the
// desktop on a remote with two conversations: under the ended session's login it shows as the user
// left it and never says the service is not running; a delete the server refuses leaves the
// conversation listed with a word that it was not deleted.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { setLanguage, t } from "../../i18n";
import { closeConfirm } from "../../platform/notify";
import { currentStamp, endSession, resumeSession, sessionLogin } from "../../service/backend/connection";
import { untilRendered } from "../../service/testWait";
import { ChatSlot } from "./ChatSlot";
import { C1, closeRemotes, pageOn, startRemote, withConversations } from "./testRemote";

// The desktop's bridge, before the page's modules read their run mode.
vi.hoisted(() => {
  (window as unknown as { __BRIVOK__: unknown }).__BRIVOK__ = { windowLabel: "main", events: new Map(), invoke: async () => null };
});
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
beforeAll(() => setLanguage("zh"));
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  await act(async () => closeRemotes());
});

const until = (ok: () => unknown) => untilRendered(() => !!ok());
const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const listed = () => [...document.querySelectorAll<HTMLElement>("[data-conv-id]")].map((e) => e.dataset.convId);
const box = () => $<HTMLTextAreaElement>("[data-testid=chat-input]")!;

/** The chat on a remote whose delete of c1 answers `del`, its conversations listed. */
async function chatShown(del: Parameters<typeof withConversations>[0] = {}) {
  const a = await startRemote({ routes: withConversations(del) });
  pageOn(a);
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(<ChatSlot visible />));
  await until(() => $("[data-testid=chat-view]") && listed().includes(C1) && $(".chat-conv.active"));
  return a;
}

describe("the chat under the ended session's login", () => {
  it("shows as the user left it, sending off until the login, and never says the service is not running", async () => {
    await chatShown();
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box(), "写了一半的话");
      box().dispatchEvent(new Event("input", { bubbles: true }));
    });
    const stamp = currentStamp();
    await act(async () => void endSession(stamp));
    expect($("[data-service-down]")).toBeNull();
    expect(document.body.textContent).not.toContain(t("views.serviceDown"));
    expect($("[data-testid=chat-session-ended]")).not.toBeNull();
    expect(listed()).toEqual([C1, "c2"]);
    expect(box().value).toBe("写了一半的话");
    expect(box().placeholder).toBe(t("chat.sendAfterLogin"));
    expect($<HTMLButtonElement>("[data-testid=chat-send]")!.disabled).toBe(true);

    await act(async () => void resumeSession(sessionLogin(stamp)));
    await until(() => $("[data-testid=chat-view]"));
    expect(box().value).toBe("写了一半的话");
    expect($<HTMLButtonElement>("[data-testid=chat-send]")!.disabled).toBe(false);
  });
});

describe("a delete the server refuses, in the list", () => {
  it("leaves the conversation listed with the word that it was not deleted, until dismissed", async () => {
    const a = await chatShown({ [`DELETE /api/sessions/${C1}`]: { status: 500, json: { detail: "数据库忙" } } });
    await act(async () => $(`[data-conv-id=${C1}] [data-testid=chat-delete]`)!.click());
    await act(async () => closeConfirm(true));
    await until(() => $(`[data-conv-id=${C1}] [data-testid=chat-delete-failed]`));
    expect(a.b.hits.filter((h) => h.method === "DELETE")).toHaveLength(1);
    expect(listed()).toEqual([C1, "c2"]);
    expect($(`[data-conv-id=${C1}] [data-testid=chat-delete-failed]`)!.textContent).toBe(
      t("chat.deleteFailed", { error: 'HTTP 500: {"detail":"数据库忙"}' }),
    );
    await act(async () => $<HTMLButtonElement>(`[data-conv-id=${C1}] [data-testid=chat-delete-failed] button`)!.click());
    expect($("[data-testid=chat-delete-failed]")).toBeNull();
    expect(listed()).toEqual([C1, "c2"]);
  });
});

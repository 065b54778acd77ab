// @vitest-environment happy-dom
// The agent manager's "not done" word under a login screen, on a real loopback server. A create or
// delete is on its way when the session ends (the page's login screen covers the view); the
// server refuses it with a 401. The user then spends a minute at the login screen and logs in: the
// view shows again, and the word that it was not done is there (the editor still open with what was
// typed), the agent still listed.
import { act } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage, t } from "../../i18n";
import { closeConfirm, getConfirm } from "../../platform/notify";
import { currentStamp, endSession, resetConnectionForTests, resumeSession, sessionLogin, setConnection } from "../../service/backend/connection";
import { loopbackFetch, startServer, type Route, type TestServer } from "../../service/testServer";
import { mount } from "../../ui/testMount";
import { ConnectionScope } from "../../shell/ConnectionScope";
import { AgentManagerView } from "./AgentManagerView";

setLanguage("zh");
vi.setConfig({ testTimeout: 60_000 });

const pageFetch = globalThis.fetch;
beforeAll(() => void (globalThis.fetch = loopbackFetch as typeof fetch));
afterAll(() => void (globalThis.fetch = pageFetch));

let srv: TestServer | null = null;
beforeEach(() => resetConnectionForTests());
afterEach(async () => {
  vi.useRealTimers();
  if (getConfirm()) closeConfirm(false);
  await srv?.close();
  srv = null;
  await act(async () => resetConnectionForTests());
});

const json = (j: unknown): Route => () => ({ json: j });
const NOT_DONE = t("login.notDone");

/**
 * Until `ok()` holds on the rendered page. The page's own timers are the test's clock here, so the
 * wait turns the event loop itself (the loopback servers answer meanwhile), not a timer.
 */
async function settle(ok: () => boolean, what: string, ms = 20_000): Promise<void> {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await act(() => new Promise<void>((r) => setImmediate(r)));
  }
}
const q = <T extends Element>(sel: string) => document.querySelector<T>(sel);
/** Whether `el` shows: neither it nor a parent is hidden (a view under the login screen is). */
function shown(el: Element | null): boolean {
  for (let e = el as HTMLElement | null; e; e = e.parentElement) if (e.style?.display === "none") return false;
  return !!el;
}
const typeInto = (el: HTMLInputElement, v: string) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};

type Action = "create" | "delete";
const ROUTE: Record<Action, string> = { create: "POST /api/agents/profiles", delete: "DELETE /api/agents/profiles/a1" };

describe("the agent manager's refused change under the login screen", () => {
  it.each<Action>(["create", "delete"])("a refused %s: the word is there after the login", async (action) => {
    // The page's timers (the view's notes among them) run on the test's clock.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let release = () => {};
    const answered = new Promise<void>((r) => (release = r));
    srv = await startServer({
      "GET /api/agents/profiles": json({ profiles: [{ id: "a1", name: "写作助手", type: "custom", description: "", skills: [] }] }),
      "GET /api/agents/categories": json({ categories: [] }),
      "GET /api/skills": json({ skills: [] }),
      "GET /api/models": json({ models: [] }),
      // The change reaches the server; its answer, a 401, comes once the session has ended.
      [ROUTE[action]]: async () => (await answered, { status: 401, json: { detail: "Not authenticated" } }),
    });
    setConnection(srv.base, "ws1", true);
    await mount(
      <ConnectionScope>
        <AgentManagerView apiBaseUrl={srv.base} visible multiAgentEnabled serviceRunning />
      </ConnectionScope>,
    );
    await settle(() => !!q("[data-agent=a1]"), "the agent listed");

    if (action === "create") {
      await act(async () => q<HTMLButtonElement>("#am-create")!.click());
      await settle(() => !!q("#am-name"), "the editor");
      await act(async () => typeInto(q<HTMLInputElement>("#am-name")!, "新助手"));
      await settle(() => !!q<HTMLButtonElement>("#am-save:not([disabled])"), "the save button");
      await act(async () => q<HTMLButtonElement>("#am-save")!.click());
    } else {
      await act(async () => q<HTMLButtonElement>("[data-agent=a1] [data-action=delete]")!.click());
      await settle(() => getConfirm() !== null, "the confirmation");
      await act(async () => closeConfirm(true));
    }
    await settle(() => srv!.hits.includes(ROUTE[action]), "the change sent");
    // The session ends: the login screen covers the view. Then the server's refusal comes.
    const stamp = currentStamp();
    await act(async () => void endSession(stamp));
    release();
    // The word is written into the (hidden) view.
    const word = () => [q("#am-editor-error"), q("#am-msg")].some((e) => e?.textContent?.includes(NOT_DONE));
    await settle(word, "the refusal's word");

    // A minute at the login screen, then the login on the same connection.
    await act(async () => void vi.advanceTimersByTime(60_000));
    await act(async () => void resumeSession(sessionLogin(stamp)));
    await settle(() => shown(q("#agent-manager")), "the view shown again");

    expect(shown(q("[data-agent=a1]")), "the agent still listed").toBe(true);
    if (action === "create") {
      expect(q<HTMLInputElement>("#am-name")?.value, "the editor open with what was typed").toBe("新助手");
      expect(q("#am-editor-error")?.textContent, "the editor's word").toContain(NOT_DONE);
    } else {
      expect(q("#am-msg")?.textContent, "the view's word").toContain(NOT_DONE);
      expect(q("#am-msg")?.textContent).toContain(t("views.notDeleted", { error: "" }).replace(/[:：]\s*$/, ""));
    }
  });
});

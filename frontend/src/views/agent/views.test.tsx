// @vitest-environment happy-dom
import { act } from "react";
import { mount } from "../../ui/testMount";
import { describe, expect, it } from "vitest";
import type { ConfigPageProps } from "../../ui/configFields";
import { AgentStep } from "./AgentStep";
import { IdentityView } from "./IdentityView";
import { setLanguage, t } from "../../i18n";
import { closeConfirm, getConfirm } from "../../platform/notify";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
setLanguage("zh");


function agentPage(draft: Record<string, string>, running: boolean) {
  const disabled: string[] = [];
  const cp = {
    view: {
      currentWorkspaceId: "default", dataMode: "local", shouldUseHttpApi: running, httpApiBase: "http://127.0.0.1:18901",
      disabledViews: disabled, toggleViewDisabled: (id: string, off: boolean) => (off ? disabled.push(id) : undefined),
      askConfirm: (_m: string, ok: () => void) => ok(),
    },
    envDraft: draft,
    env: { setKey: (k: string, v: string) => (draft[k] = v), secretShown: {} },
  } as unknown as ConfigPageProps;
  return { cp, draft, disabled };
}

describe("agent step page", () => {
  it.each([
    [{}, "default", false], [{ PERSONA_NAME: "butler" }, "butler", false], [{ PERSONA_NAME: "mine" }, "custom", true],
  ])("persona %j shows %s", async (draft, sel, free) => {
    const host = await mount(<AgentStep {...agentPage({ ...draft }, true).cp} />);
    expect(host.querySelector<HTMLSelectElement>('select[data-key="PERSONA_NAME"]')!.value).toBe(sel);
    expect(!!host.querySelector('input[data-key="PERSONA_NAME"]')).toBe(free);
  });

  it("proactive switch is on unless false and writes true/false; persona actions need the service", async () => {
    const pg = agentPage({ PROACTIVE_ENABLED: "" }, false);
    const host = await mount(<AgentStep {...pg.cp} />);
    const sw = host.querySelector<HTMLInputElement>('input[data-key="PROACTIVE_ENABLED"]')!;
    expect(sw.checked).toBe(true);
    await act(async () => sw.click());
    expect(pg.draft.PROACTIVE_ENABLED).toBe("false");
    expect(host.querySelector<HTMLButtonElement>("#persona-import")!.disabled).toBe(true);
    expect(host.querySelector<HTMLButtonElement>("#memory-review")!.disabled).toBe(true);
    await act(async () => host.querySelector<HTMLInputElement>("#agent-memory-view")!.click());
    expect(pg.disabled).toEqual(["memory"]);
  });
});

describe("identity view", () => {
  it("without the service shows the notice", async () => {
    const host = await mount(<IdentityView serviceRunning={false} />);
    expect(host.textContent).toContain(t("views.serviceDown"));
  });

  it.each([[1500, false], [1501, true]])("MEMORY.md of %i characters in red: %s", async (n, red) => {
    const raw = async (path: string) => {
      const u = new URL(path, "http://127.0.0.1:18901");
      if (u.pathname === "/api/identity/files") return new Response(JSON.stringify({ files: [{ name: "MEMORY.md", is_runtime: false, budget_tokens: 10 }] }));
      return new Response(JSON.stringify({ content: "m".repeat(n) }));
    };
    const host = await mount(<IdentityView serviceRunning api={{ raw }} />);
    await act(async () => host.querySelector<HTMLButtonElement>('[data-file="MEMORY.md"]')!.click());
    const chars = host.querySelector<HTMLElement>("#identity-chars")!;
    expect(chars.textContent).toContain(`${n} / 1500 字符`);
    expect(chars.style.color === "red").toBe(red);
    expect(host.querySelector("#identity-tokens")!.textContent).toContain(`/ 10 tokens`);
  });

  it("a slow answer for an earlier file never shows or saves under the file opened after it", async () => {
    const pending: Record<string, (text: string) => void> = {};
    const puts: unknown[] = [];
    const raw = async (path: string, init: RequestInit = {}) => {
      const u = new URL(path, "http://127.0.0.1:18901");
      const json = (o: unknown) => new Response(JSON.stringify(o));
      if (u.pathname === "/api/identity/files") return json({ files: [{ name: "SOUL.md" }, { name: "AGENT.md" }] });
      if (u.pathname === "/api/identity/file" && (init.method ?? "GET") === "GET") {
        const name = u.searchParams.get("name")!;
        return new Promise<Response>((res) => (pending[name] = (t) => res(json({ content: t }))));
      }
      if (u.pathname === "/api/identity/file") puts.push(JSON.parse(String(init.body)));
      return json({ saved: true, errors: [], warnings: [] });
    };
    const host = await mount(<IdentityView serviceRunning api={{ raw }} confirmImpl={async () => true} />);
    await act(async () => host.querySelector<HTMLButtonElement>('[data-file="SOUL.md"]')!.click());
    await act(async () => host.querySelector<HTMLButtonElement>('[data-file="AGENT.md"]')!.click());
    const text = () => host.querySelector<HTMLTextAreaElement>("#identity-text")!;
    await act(async () => pending["AGENT.md"]("agent text"));
    await act(async () => pending["SOUL.md"]("soul text"));
    expect(text().value).toBe("agent text");
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      set.call(text(), "agent text 2");
      text().dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => host.querySelector<HTMLButtonElement>("#identity-save")!.click());
    expect(puts).toEqual([{ name: "AGENT.md", content: "agent text 2", force: true }]);
  });
});

describe("identity view keeps what the user typed", () => {
  /** A backend of two files whose PUT waits when asked to; records the requests. */
  function identityBackend(o: { holdPut?: boolean } = {}) {
    const files: Record<string, string> = { "SOUL.md": "soul", "AGENT.md": "agent" };
    const log: string[] = [];
    let releasePut: (() => void) | null = null;
    const raw = async (path: string, init: RequestInit = {}) => {
      const u = new URL(path, "http://127.0.0.1:18901");
      const method = init.method ?? "GET";
      const json = (x: unknown) => new Response(JSON.stringify(x));
      log.push(`${method} ${u.pathname}${u.searchParams.get("name") ? ` ${u.searchParams.get("name")}` : ""}`);
      if (u.pathname === "/api/identity/files") return json({ files: Object.keys(files).map((name) => ({ name })) });
      if (u.pathname === "/api/identity/file" && method === "GET") return json({ content: files[u.searchParams.get("name")!] });
      if (u.pathname === "/api/identity/file") {
        const b = JSON.parse(String(init.body));
        if (o.holdPut) await new Promise<void>((r) => (releasePut = r));
        files[b.name] = b.content;
        return json({ saved: true });
      }
      return json({ errors: [], warnings: [] });
    };
    return { raw, files, log, releasePut: () => releasePut?.() };
  }
  const text = (host: HTMLElement) => host.querySelector<HTMLTextAreaElement>("#identity-text")!;
  const open = (host: HTMLElement, name: string) => act(async () => host.querySelector<HTMLButtonElement>(`[data-file="${name}"]`)!.click());
  const edit = (host: HTMLElement, value: string) =>
    act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(text(host), value);
      text(host).dispatchEvent(new Event("input", { bubbles: true }));
    });

  it.each([
    [false, "SOUL.md", "soul edited"],
    [true, "AGENT.md", "agent"],
  ])("another file clicked with unsaved edits asks first; answer %s keeps %s", async (answer, shown, value) => {
    const b = identityBackend();
    const asked: string[] = [];
    const host = await mount(<IdentityView serviceRunning api={{ raw: b.raw }} confirmImpl={async (m) => (asked.push(m), answer)} />);
    await open(host, "SOUL.md");
    await edit(host, "soul edited");
    await open(host, "AGENT.md");
    expect(asked).toEqual(["「SOUL.md」有未保存的修改，打开其他文件将丢弃这些修改。确定继续吗？"]);
    expect(host.querySelector(".identity-editor strong")!.textContent).toBe(shown);
    expect(text(host).value).toBe(value);
    expect(b.log.includes("GET /api/identity/file AGENT.md")).toBe(answer);
  });

  it("opening another file without edits asks nothing", async () => {
    const b = identityBackend();
    const asked: string[] = [];
    const host = await mount(<IdentityView serviceRunning api={{ raw: b.raw }} confirmImpl={async (m) => (asked.push(m), false)} />);
    await open(host, "SOUL.md");
    await open(host, "AGENT.md");
    expect(asked).toEqual([]);
    expect(text(host).value).toBe("agent");
  });

  it("the page's own confirmation settles on cancel: the edits stay, a confirm switches", async () => {
    const b = identityBackend();
    const host = await mount(<IdentityView serviceRunning api={{ raw: b.raw }} />);
    await open(host, "SOUL.md");
    await edit(host, "soul edited");
    await open(host, "AGENT.md");
    expect(getConfirm()?.message).toContain("SOUL.md");
    await act(async () => closeConfirm(false));
    expect(text(host).value).toBe("soul edited");
    await open(host, "AGENT.md");
    await act(async () => closeConfirm(true));
    expect(text(host).value).toBe("agent");
  });

  it("a save that ends after another file was opened marks only its own file saved", async () => {
    const b = identityBackend({ holdPut: true });
    const host = await mount(<IdentityView serviceRunning api={{ raw: b.raw }} confirmImpl={async () => true} />);
    await open(host, "SOUL.md");
    await edit(host, "soul 2");
    await act(async () => void host.querySelector<HTMLButtonElement>("#identity-save")!.click());
    await open(host, "AGENT.md");
    expect(text(host).value).toBe("agent");
    await act(async () => b.releasePut());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(b.files["SOUL.md"]).toBe("soul 2");
    expect(text(host).value).toBe("agent");
    // AGENT.md is unchanged: nothing to save.
    expect(host.querySelector<HTMLButtonElement>("#identity-save")!.disabled).toBe(true);
    await open(host, "SOUL.md");
    expect(text(host).value).toBe("soul 2");
    expect(host.querySelector<HTMLButtonElement>("#identity-save")!.disabled).toBe(true);
  });
});

// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import type { ConfigPageProps } from "../../ui/configFields";
import { LlmEndpointsStep } from "./LlmEndpointsStep";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
setLanguage("zh");

/** The step outside the desktop with the service stopped: the endpoint file and the draft kept in memory. */
function page(file: string) {
  const state = { file, draft: {} as Record<string, string> };
  const cp = {
    view: {
      currentWorkspaceId: "default",
      dataMode: "local",
      serviceStatus: { running: false },
      shouldUseHttpApi: false,
      httpApiBase: "http://127.0.0.1:18901",
      platformInfo: null,
      askConfirm: (_m: string, ok: () => void) => ok(),
    },
    envDraft: state.draft,
    env: {
      setKey: (k: string, v: string) => (state.draft[k] = v),
      ensureEnvLoaded: async () => state.draft,
      secretShown: {},
    },
    readWorkspaceFile: async () => state.file,
    writeWorkspaceFile: async (_p: string, text: string) => {
      state.file = text;
    },
  } as unknown as ConfigPageProps;
  return { state, cp };
}

async function mount(cp: ConfigPageProps): Promise<HTMLElement> {
  const host = document.createElement("div");
  document.body.appendChild(host);
  await act(async () => createRoot(host).render(<LlmEndpointsStep {...cp} />));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  return host;
}

const button = (host: HTMLElement, text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text)!;
const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

function type(el: HTMLInputElement | HTMLSelectElement, value: string) {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}

describe("LLM step", () => {
  it("lists endpoints by priority, marks the primary and moves another one first", async () => {
    const p = page(JSON.stringify({ endpoints: [{ name: "b", priority: 2, model: "m" }, { name: "a", priority: 1, model: "m" }], settings: {} }));
    const host = await mount(p.cp);
    const rows = [...host.querySelectorAll(".llm-row")];
    expect(rows.map((r) => r.getAttribute("data-name"))).toEqual(["a", "b"]);
    expect(rows[0].querySelector(".llm-badge")?.textContent).toBe("主");
    await act(async () => button(rows[1] as HTMLElement, "设为主").click());
    await settle();
    expect(JSON.parse(p.state.file).endpoints.map((e: { name: string; priority: number }) => `${e.name}${e.priority}`)).toEqual(["b1", "a2"]);
    expect([...host.querySelectorAll(".llm-row")].map((r) => r.getAttribute("data-name"))).toEqual(["b", "a"]);
  });

  it("adds a local endpoint with the placeholder key; the key goes to the draft, the variable to the file", async () => {
    const p = page("");
    const host = await mount(p.cp);
    await act(async () => button(host, "+ 添加端点").click());
    await settle();
    const dlg = document.body; // the dialog renders into the document body
    const provider = dlg.querySelector<HTMLSelectElement>("[data-testid=llm-provider]")!;
    expect(provider.value).toBe("openai");
    expect(dlg.querySelector(".llm-missing")?.textContent).toBe("缺少: API Key, 模型");
    await act(async () => type(provider, "ollama"));
    expect(dlg.querySelector<HTMLInputElement>("[data-testid=llm-base-url]")!.value).toBe("http://localhost:11434/v1");
    expect(dlg.querySelector<HTMLInputElement>("[data-testid=llm-api-key]")!.type).toBe("password");
    await act(async () => type(dlg.querySelector<HTMLInputElement>("[data-testid=llm-model]")!, "qwen2.5/vl"));
    expect(dlg.querySelector<HTMLInputElement>("[data-testid=llm-name]")!.value).toBe("ollama-qwen2.5-vl");
    await act(async () => dlg.querySelector<HTMLButtonElement>("[data-testid=llm-submit]")!.click());
    await settle();
    const saved = JSON.parse(p.state.file).endpoints;
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ name: "ollama-qwen2.5-vl", provider: "ollama", base_url: "http://localhost:11434/v1", api_key_env: "OLLAMA_API_KEY", priority: 1 });
    expect(p.state.file).not.toContain('"ollama"\n');
    expect(p.state.draft).toEqual({ OLLAMA_API_KEY: "ollama" });
    expect(dlg.querySelector("[role=dialog]")).toBeNull();
  });
});

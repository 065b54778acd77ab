// @vitest-environment happy-dom
// A page served from elsewhere than loopback: its requests to a connected server carry the login token.
// @vitest-environment-options {"url": "http://page.test/"}
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { getToasts, toastDismiss } from "../../platform/notify";
import { AppContext, type AppActions } from "../../service/appContext";
import { appStore, initialServiceState } from "../../service/store";
import { useConfigPageProps } from "../config/ConfigView";
import { loopbackFetch as nodeFetch, startServer, type TestServer } from "../../service/testServer";
import { request } from "node:http";
import { backendRequest, changeConnection, clearAccessToken, setAccessToken } from "../../service/backend";
import { StaleAnswerError, resetConnectionForTests, setConnection } from "../../service/backend/connection";
import { EnvManager } from "../../service/envManager";
import type { ConfigPageProps } from "../../ui/configFields";
import { LlmEndpointsStep } from "./LlmEndpointsStep";
import { untilRendered } from "../../service/testWait";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
setLanguage("zh");
// The server the page comes from takes the page's log lines, which its logger posts there.
const ownFetch = globalThis.fetch;
const logLines = new URL("/api/logs/frontend", location.href).href;
globalThis.fetch = ((input: RequestInfo | URL, init?: RequestInit) =>
  new URL(input instanceof Request ? input.url : String(input), location.href).href === logLines
    ? Promise.resolve(new Response(null, { status: 204 }))
    : ownFetch(input, init)) as typeof fetch;
// Each case mounts the step and drives its dialogs: allow for a loaded machine.
vi.setConfig({ testTimeout: 120000 });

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

// Every case's page goes with the case (its dialogs are found in the whole document), and so do its toasts.
const mounted: Root[] = [];
afterEach(async () => {
  for (const r of mounted.splice(0)) await act(async () => r.unmount());
  document.body.innerHTML = "";
  getToasts().forEach((x) => toastDismiss(x.id));
});

async function mount(cp: ConfigPageProps): Promise<HTMLElement> {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  mounted.push(root);
  await act(async () => root.render(<LlmEndpointsStep {...cp} />));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  return host;
}

/** Error toasts shown since `seen` was taken (toasts expire, so they are told apart by id, not by place). */
const toastIds = () => new Set(getToasts().map((x) => x.id));
const newErrors = (seen: Set<string>) => getToasts().filter((x) => x.kind === "error" && !seen.has(x.id));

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

const dialog = () => document.body.querySelector<HTMLElement>("[role=dialog]");
const field = (id: string) => document.body.querySelector<HTMLInputElement>(`[data-testid=${id}]`)!;
const lastError = () => getToasts().filter((x) => x.kind === "error").at(-1)?.text;

async function addEndpoint(host: HTMLElement, f: { provider?: string; key: string; model: string; name?: string }) {
  await act(async () => button(host, "+ 添加端点").click());
  // With a connected server the dialog opens once the server's answer is in.
  await until(() => !!document.body.querySelector("[data-testid=llm-api-key]"));
  if (f.provider) await act(async () => type(field("llm-provider") as unknown as HTMLSelectElement, f.provider!));
  await act(async () => type(field("llm-api-key"), f.key));
  await act(async () => type(field("llm-model"), f.model));
  if (f.name) await act(async () => type(field("llm-name"), f.name!));
  await act(async () => field("llm-submit").click());
  await settle();
}

async function editEndpoint(host: HTMLElement, name: string, change: () => void) {
  const row = host.querySelector<HTMLElement>(`.llm-row[data-name="${name}"]`)!;
  await act(async () => [...row.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === "编辑")!.click());
  await until(() => !!document.body.querySelector("[data-testid=llm-name]"));
  await act(async () => change());
  await act(async () => field("llm-submit").click());
  await settle();
}

describe("the editor never loses or takes over an endpoint (service stopped)", () => {
  it("two adds of the same provider and model leave two endpoints and two keys", async () => {
    const p = page(JSON.stringify({ endpoints: [], settings: { keep: true } }));
    const host = await mount(p.cp);
    await addEndpoint(host, { key: "sk-one", model: "gpt-4o" });
    await addEndpoint(host, { key: "sk-two", model: "gpt-4o" });
    const file = JSON.parse(p.state.file);
    expect(file.endpoints.map((e: { name: string; api_key_env: string }) => `${e.name}=${e.api_key_env}`)).toEqual([
      "openai-gpt-4o=OPENAI_API_KEY",
      "openai-gpt-4o-2=OPENAI_API_KEY_2",
    ]);
    expect(file.settings).toEqual({ keep: true });
    expect(p.state.draft).toEqual({ OPENAI_API_KEY: "sk-one", OPENAI_API_KEY_2: "sk-two" });
    expect([...host.querySelectorAll(".llm-row")].map((r) => r.getAttribute("data-name"))).toEqual(["openai-gpt-4o", "openai-gpt-4o-2"]);
  });

  const FILE = JSON.stringify({
    endpoints: [
      {
        name: "ds", provider: "dashscope", base_url: "https://ds.test/v1", model: "qwen3-max", api_key_env: "DASHSCOPE_API_KEY", priority: 1,
        capabilities: ["text", "thinking"], extra_params: { enable_thinking: true }, pricing_tiers: [{ max_input: 32000, input_price: 0.8, output_price: 2 }],
      },
      { name: "other", provider: "openai", base_url: "https://o.test/v1", model: "gpt-4o", api_key_env: "OPENAI_API_KEY", priority: 2 },
    ],
  });
  const checkbox = (label: string) =>
    [...document.body.querySelectorAll<HTMLLabelElement>(".llm-caps label")].find((l) => l.textContent?.trim() === label)!.querySelector("input")!;
  const cases: Array<{ name: string; run: (host: HTMLElement) => Promise<void>; error?: string; want: (file: { endpoints: Record<string, unknown>[] }) => void }> = [
    {
      name: "an add under a typed taken name is refused",
      run: (host) => addEndpoint(host, { key: "sk-x", model: "gpt-4o", name: "other" }),
      error: "已有名为「other」的端点，请换一个名称",
      want: (f) => expect(f).toEqual(JSON.parse(FILE)),
    },
    {
      name: "a rename onto another endpoint's name is refused and destroys nothing",
      run: (host) => editEndpoint(host, "ds", () => type(field("llm-name"), "other")),
      error: "已有名为「other」的端点，请换一个名称",
      want: (f) => expect(f).toEqual(JSON.parse(FILE)),
    },
    {
      name: "clearing the pricing tiers removes them from the file",
      run: (host) => editEndpoint(host, "ds", () => document.body.querySelector<HTMLButtonElement>('button[aria-label="删除价格档"]')!.click()),
      want: (f) => {
        expect(f.endpoints[0]).not.toHaveProperty("pricing_tiers");
        expect(f.endpoints[0]).toMatchObject({ extra_params: { enable_thinking: true } });
      },
    },
    {
      name: "dropping thinking of a DashScope endpoint removes enable_thinking",
      run: (host) => editEndpoint(host, "ds", () => checkbox("思考").click()),
      want: (f) => {
        expect(f.endpoints[0]).not.toHaveProperty("extra_params");
        expect(f.endpoints[0]).toMatchObject({ capabilities: ["text"], pricing_tiers: [{ max_input: 32000, input_price: 0.8, output_price: 2 }] });
      },
    },
    {
      name: "a rename replaces the entry, keeping its key variable",
      run: (host) => editEndpoint(host, "ds", () => type(field("llm-name"), "ds-new")),
      want: (f) => expect(f.endpoints.map((e) => `${e.name}=${e.api_key_env}`)).toEqual(["ds-new=DASHSCOPE_API_KEY", "other=OPENAI_API_KEY"]),
    },
  ];
  it.each(cases)("$name", async (c) => {
    const p = page(FILE);
    const host = await mount(p.cp);
    const seen = toastIds();
    await c.run(host);
    if (c.error) {
      expect(lastError()).toBe(c.error);
      expect(dialog()).not.toBeNull();
      await act(async () => button(dialog()!, "取消").click());
    } else expect(newErrors(seen)).toEqual([]);
    c.want(JSON.parse(p.state.file));
  });
});

/** The step as the configuration view mounts it: props from the store and the root's actions. */
function Harness() {
  return <LlmEndpointsStep {...useConfigPageProps("llm")} />;
}

describe("the step as the configuration view mounts it", () => {
  const calls: Array<[string, Record<string, unknown>]> = [];
  let reads = 0;
  const app = {
    env: {
      readWorkspaceFile: async () => {
        reads++;
        return JSON.stringify({ endpoints: [{ name: "a", model: "m" }] });
      },
      writeWorkspaceFile: async () => {},
      setKey: () => {},
      ensureEnvLoaded: async () => ({}),
      saveEnvKeys: async () => {},
      secretShown: {},
    },
    controller: { httpApiBase: () => "http://127.0.0.1:18901" },
    toggleViewDisabled: () => {},
    askConfirm: () => {},
  } as unknown as AppActions;

  beforeEach(() => {
    calls.length = 0;
    reads = 0;
    appStore.set({
      ...initialServiceState(),
      currentWorkspaceId: "default",
      platformInfo: { os: "linux", arch: "x86_64", homeDir: "/home/u", brivokRootDir: "/home/u/.brivok" },
      currentRoot: "/data/brivok-root",
    });
    // The desktop on its local backend.
    changeConnection({ kind: "local" });
    (window as unknown as { __BRIVOK__?: unknown }).__BRIVOK__ = {
      invoke: async (name: string, args: Record<string, unknown>) => {
        calls.push([name, args]);
        if (name === "brivok_list_providers") return "[]";
        throw new Error(`${name} unavailable here`);
      },
      events: new Map(),
    };
  });
  let root: Root | null = null;
  afterEach(async () => {
    await act(async () => root?.unmount());
    delete (window as unknown as { __BRIVOK__?: unknown }).__BRIVOK__;
  });

  async function mountHarness(): Promise<HTMLElement> {
    const host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
    await act(async () => root!.render(<AppContext.Provider value={app}><Harness /></AppContext.Provider>));
    await settle();
    return host;
  }

  it("reads the endpoint file once, not again on store changes that do not concern it", async () => {
    await mountHarness();
    expect(reads).toBe(1);
    for (let i = 0; i < 5; i++) await act(async () => appStore.set({ desktopVersion: `1.0.${i}`, heartbeatState: i % 2 ? "alive" : "dead" }));
    await settle();
    expect(reads).toBe(1);
  });

  it("asks the bridge with the venv of the data root in use", async () => {
    const host = await mountHarness();
    await act(async () => button(host, "+ 添加端点").click());
    await settle();
    expect(calls.find((c) => c[0] === "brivok_list_providers")?.[1]).toEqual({ venvDir: "/data/brivok-root/venv" });
    await act(async () => button(dialog()!, "取消").click());
  });

  it.each(["minimax-cn", "minimax-int"])("choosing %s offers its fixed model list at once, without a request", async (slug) => {
    const host = await mountHarness();
    await act(async () => button(host, "+ 添加端点").click());
    await settle();
    const before = calls.length;
    await act(async () => type(field("llm-provider") as unknown as HTMLSelectElement, slug));
    await settle();
    const offered = [...document.body.querySelectorAll<HTMLOptionElement>("#llm-models option")].map((o) => o.value);
    expect(offered).toEqual(["MiniMax-M2.7", "MiniMax-M2.5", "MiniMax-M2.5-highspeed", "MiniMax-M2.1", "MiniMax-M2.1-highspeed", "MiniMax-M2"]);
    expect(calls.slice(before)).toEqual([]);
    await act(async () => button(dialog()!, "取消").click());
  });
});

/** Lets the page run (network answers included) until `ok` holds. */
const until = (ok: () => boolean, what?: string) => untilRendered(ok, what, 45_000);

/**
 * The page's requests to the loopback backend go through the program's loopback fetch, not the web
 * view's networking; here Node's HTTP client carries them.
 */
function loopbackFetch(url: string | URL | Request, init: RequestInit = {}): Promise<Response> {
  return new Promise((resolve, reject) => {
    const req = request(String(url), { method: init.method ?? "GET", headers: init.headers as Record<string, string> }, (res) => {
      let body = "";
      res.on("data", (c: Buffer) => (body += c));
      res.on("end", () => resolve(new Response(body, { status: res.statusCode ?? 0 })));
    });
    req.on("error", reject);
    req.end(typeof init.body === "string" ? init.body : undefined);
  });
}

describe("the editor with the service running", () => {
  const FILE = {
    endpoints: [
      { name: "ds", provider: "dashscope", base_url: "https://ds.test/v1", model: "qwen3-max", api_key_env: "DASHSCOPE_API_KEY", priority: 1 },
      { name: "other", provider: "openai", base_url: "https://o.test/v1", model: "gpt-4o", api_key_env: "OPENAI_API_KEY", priority: 2 },
    ],
  };
  let srv: TestServer | null = null;
  const pageFetch = globalThis.fetch;
  afterEach(async () => {
    globalThis.fetch = pageFetch;
    await srv?.close();
    srv = null;
  });

  /** A loopback backend holding the endpoint file; save-endpoint answers `saveAnswer` when given. */
  async function running(saveAnswer?: { status: string; error?: string }) {
    const state = { file: structuredClone(FILE) as { endpoints: Array<Record<string, unknown>> } };
    srv = await startServer({
      "GET /api/config/endpoints": () => ({ json: { raw: state.file } }),
      "POST /api/config/save-endpoint": (_req, body) => {
        if (saveAnswer) return { json: saveAnswer };
        const ep = JSON.parse(body).endpoint;
        state.file.endpoints = [...state.file.endpoints.filter((e) => e.name !== ep.name), ep];
        return { json: { status: "ok", endpoint: ep } };
      },
    });
    for (const n of ["ds", "other"])
      srv.routes[`DELETE /api/config/endpoint/${n}`] = () => {
        state.file.endpoints = state.file.endpoints.filter((e) => e.name !== n);
        return { json: { status: "ok" } };
      };
    globalThis.fetch = loopbackFetch as typeof fetch;
    const base = srv.base;
    const p = page("");
    Object.assign((p.cp as unknown as { view: Record<string, unknown> }).view, { shouldUseHttpApi: true, httpApiBase: base, serviceStatus: { running: true } });
    Object.assign(p.cp, {
      readWorkspaceFile: async () => JSON.stringify(((await (await loopbackFetch(`${base}/api/config/endpoints`)).json()) as { raw: unknown }).raw),
    });
    return { state, cp: p.cp, srv };
  }

  it.each([
    { name: "a rename whose save fails keeps the endpoint", answer: { status: "error", error: "disk full" }, typed: "ds-2", error: "disk full", names: ["ds", "other"] },
    { name: "a rename onto another endpoint's name is refused", typed: "other", error: "已有名为「other」的端点，请换一个名称", names: ["ds", "other"] },
    { name: "a rename saves the new name before the old one is deleted", typed: "ds-2", names: ["other", "ds-2"] },
  ])("$name", async (c) => {
    const r = await running(c.answer);
    const host = await mount(r.cp);
    await until(() => !!host.querySelector('.llm-row[data-name="ds"]'));
    const seen = toastIds();
    await editEndpoint(host, "ds", () => type(field("llm-name"), c.typed));
    await until(() => (c.error ? newErrors(seen).length > 0 : dialog() === null));
    if (c.error) {
      expect(lastError()).toBe(c.error);
      await act(async () => button(dialog()!, "取消").click());
    }
    expect(r.state.file.endpoints.map((e) => e.name)).toEqual(c.names);
    expect(r.srv.hits.filter((h) => !h.startsWith("GET")).at(-1) ?? "").toBe(c.error ? (c.answer ? "POST /api/config/save-endpoint" : "") : "DELETE /api/config/endpoint/ds");
  });
});

describe("a change starts from the whole file, read under the connection in use", () => {
  const FILE = JSON.stringify({
    endpoints: [
      { name: "a", provider: "openai", base_url: "https://o.test/v1", model: "m", api_key_env: "OPENAI_API_KEY", priority: 1 },
      { name: "b", provider: "openai", base_url: "https://o.test/v1", model: "m", api_key_env: "OPENAI_API_KEY_2", priority: 2 },
    ],
    compiler_endpoints: [{ name: "c", model: "k" }],
    settings: { keep: true },
  });
  let srv: TestServer | null = null;
  const pageFetch = globalThis.fetch;
  afterEach(async () => {
    globalThis.fetch = pageFetch;
    await srv?.close();
    srv = null;
    resetConnectionForTests();
    clearAccessToken();
  });
  const rowButton = (host: HTMLElement, name: string, text: string) =>
    [...host.querySelectorAll<HTMLButtonElement>(`.llm-row[data-name="${name}"] button`)].find((b) => b.textContent?.trim() === text)!;
  type Action = (host: HTMLElement) => Promise<void>;
  const disable: Action = (host) => act(async () => rowButton(host, "a", "禁用").click());
  const primary: Action = (host) => act(async () => rowButton(host, "b", "设为主").click());
  const remove: Action = (host) => act(async () => rowButton(host, "a", "删除").click());
  const add: Action = (host) => addEndpoint(host, { key: "sk-new", model: "gpt-4o" });
  const actions: Array<[string, Action]> = [["禁用", disable], ["设为主", primary], ["删除", remove], ["添加", add]];

  /** Waits for the action's error toast and closes a dialog the action left open. */
  async function refused(seen: Set<string>): Promise<string> {
    await until(() => newErrors(seen).length > 0);
    if (dialog()) await act(async () => button(dialog()!, "取消").click());
    return newErrors(seen).map((x) => x.text).join("\n");
  }

  it.each(actions)("service stopped, a read of the file that fails: %s writes nothing", async (_n, action) => {
    const p = page(FILE);
    const read = p.cp.readWorkspaceFile;
    let fails = false;
    p.cp.readWorkspaceFile = async (path) => {
      if (fails) throw new Error("read failed: Is a directory");
      return read(path);
    };
    const host = await mount(p.cp);
    await until(() => !!host.querySelector('.llm-row[data-name="b"]'));
    fails = true;
    const seen = toastIds();
    await action(host);
    expect(await refused(seen)).toBe("无法读取完整的端点配置文件，未做任何更改：read failed: Is a directory");
    expect(p.state.file).toBe(FILE);
  });

  it.each([["禁用", disable], ["设为主", primary]] as Array<[string, Action]>)(
    "a server that answers the lists without the whole file: %s posts nothing",
    async (_n, action) => {
      const posts: string[] = [];
      srv = await startServer({
        "GET /api/config/endpoints": () => ({ json: { endpoints: JSON.parse(FILE).endpoints } }),
        "POST /api/config/endpoints": (_req, body) => {
          posts.push(body);
          return { json: { status: "ok" } };
        },
      });
      globalThis.fetch = nodeFetch as typeof fetch;
      const base = srv.base;
      const ctx = { workspaceId: "default", shouldUseHttpApi: true, httpApiBase: base, dataMode: "remote" as const };
      const env = new EnvManager(
        { isDesktop: false, invoke: (async () => { throw new Error("no commands here"); }) as never, send: backendRequest, warn: () => {}, warnToast: () => {} },
        appStore,
        () => ctx,
      );
      const p = page("");
      Object.assign((p.cp as unknown as { view: Record<string, unknown> }).view, { dataMode: "remote", shouldUseHttpApi: true, httpApiBase: base, serviceStatus: { running: true } });
      Object.assign(p.cp, { readWorkspaceFile: (path: string) => env.readWorkspaceFile(path), writeWorkspaceFile: (path: string, c: string) => env.writeWorkspaceFile(path, c) });
      const host = await mount(p.cp);
      await until(() => !!host.querySelector('.llm-row[data-name="b"]'));
      const seen = toastIds();
      await action(host);
      expect(await refused(seen)).toBe("无法读取完整的端点配置文件，未做任何更改：服务只返回了端点列表，未返回整个文件");
      expect(posts).toEqual([]);
    },
  );

  it.each([["删除", remove, "DELETE /api/config/endpoint/a"], ["添加", add, "POST /api/config/save-endpoint"]] as Array<[string, Action, string]>)(
    "a connected server's %s carries its login token",
    async (_n, action, route) => {
      const auth: string[] = [];
      srv = await startServer({
        "GET /api/config/endpoints": () => ({ json: { raw: JSON.parse(FILE) } }),
        [route]: (req) => {
          auth.push(String(req.headers.authorization));
          return { json: { status: "ok", endpoint: { api_key_env: "OPENAI_API_KEY_3" } } };
        },
      });
      globalThis.fetch = nodeFetch as typeof fetch;
      const base = srv.base;
      appStore.set(initialServiceState());
      changeConnection({ kind: "remote", address: base });
      const token = `h.${btoa(JSON.stringify({ exp: Date.now() / 1000 + 7200 })).replace(/=+$/, "")}.s`;
      setAccessToken(token);
      const p = page("");
      Object.assign((p.cp as unknown as { view: Record<string, unknown> }).view, { dataMode: "remote", shouldUseHttpApi: true, httpApiBase: base, serviceStatus: { running: true } });
      Object.assign(p.cp, { readWorkspaceFile: async () => JSON.stringify(((await (await nodeFetch(`${base}/api/config/endpoints`)).json()) as { raw: unknown }).raw) });
      const host = await mount(p.cp);
      await until(() => !!host.querySelector('.llm-row[data-name="b"]'));
      await action(host);
      await until(() => auth.length > 0);
      expect(auth).toEqual([`Bearer ${token}`]);
    },
  );

  const edit: Action = (host) => editEndpoint(host, "a", () => setConnection("http://127.0.0.1:9", "", true));
  it.each([...actions, ["编辑后保存", edit]] as Array<[string, Action]>)("lists read under another connection: %s is refused", async (name, action) => {
    const p = page(FILE);
    const host = await mount(p.cp);
    await until(() => !!host.querySelector('.llm-row[data-name="b"]'));
    if (name !== "编辑后保存") setConnection("http://127.0.0.1:9", "", true);
    const seen = toastIds();
    await action(host);
    expect(await refused(seen)).toBe("这些内容读取自另一个连接，当前所连接的服务已更改。为免写到别的服务，未保存任何内容。请重新读取后再保存。");
    expect(p.state.file).toBe(FILE);
  });

  it("an answer dropped for another connection is silence", async () => {
    const p = page(FILE);
    p.cp.writeWorkspaceFile = async () => {
      throw new StaleAnswerError();
    };
    const host = await mount(p.cp);
    await until(() => !!host.querySelector('.llm-row[data-name="b"]'));
    const seen = toastIds();
    await primary(host);
    await settle();
    expect(newErrors(seen)).toEqual([]);
  });
});

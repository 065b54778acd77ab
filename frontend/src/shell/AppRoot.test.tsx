// @vitest-environment happy-dom
import { t } from "../i18n";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The program cannot run inside Vitest: its bridge is a table of answers and an event registry.
let answers: Record<string, unknown> = {};
const calls: string[] = [];
const events = new Map<string, Set<(p: unknown) => void>>();
(window as unknown as { __BRIVOK__: unknown }).__BRIVOK__ = {
  windowLabel: "main",
  events,
  invoke: async (name: string) => {
    calls.push(name);
    if (name === "event:listen" || name === "event:unlisten") return null;
    if (!(name in answers)) throw `command ${name} is not available in this build`;
    return answers[name];
  },
  registerChannel: () => 1,
  unregisterChannel: () => {},
};

let AppRoot: typeof import("./AppRoot").AppRoot;
beforeAll(async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  // A loopback base on which nothing answers: the page's fixed local base is not probed for real.
  vi.stubGlobal("fetch", () => Promise.reject(new TypeError("connection refused")));
  AppRoot = (await import("./AppRoot")).AppRoot;
}, 60000); // the first import transforms the whole page, slow on a loaded machine

let root: Root | null = null;
let host: HTMLElement;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  host?.remove();
  calls.length = 0;
});

async function mount(hash: string, firstRun: unknown, untilLoaded = true) {
  window.location.hash = hash;
  answers = {
    is_first_run: firstRun,
    get_platform_info: { os: "linux", arch: "x86_64", homeDir: "/h", brivokRootDir: "/h/.brivok" },
    list_workspaces: firstRun === true ? [] : [{ id: "default", name: "默认", path: "/h/.brivok/workspaces/default", isCurrent: true }],
    get_current_workspace_id: firstRun === true ? null : "default",
    brivok_version: "",
    is_backend_auto_starting: false,
  };
  if (firstRun === undefined) delete answers.is_first_run;
  host = document.createElement("div");
  document.body.appendChild(host);
  await act(async () => {
    root = createRoot(host);
    root.render(<AppRoot />);
  });
  await settle();
  // Screens beyond the first load on first use: wait for their code (slow on first transform).
  for (let i = 0; untilLoaded && i < 1000 && host.textContent?.includes("Loading..."); i++) await settle();
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 10)));
}

async function emit(event: string, payload: unknown) {
  await act(async () => events.get(event)?.forEach((h) => h(payload)));
  await settle();
}

const onboarding = () => !!host.querySelector("#ob-welcome");
const activeView = () => host.querySelector(".sidebar .nav-item.active")?.getAttribute("data-view") ?? null;

describe("desktop start screen", () => {
  const cases = [
    { name: "no workspace: onboarding", hash: "", firstRun: true, onboarding: true, view: null },
    { name: "workspace, no route: status panel", hash: "", firstRun: false, onboarding: false, view: "status" },
    { name: "workspace and a route: the routed view stays", hash: "#/skills", firstRun: false, onboarding: false, view: "skills" },
    { name: "first-run question fails: the route's default stays", hash: "#/skills", firstRun: undefined, onboarding: false, view: "skills" },
  ];
  for (const c of cases)
    it(c.name, async () => {
      await mount(c.hash, c.firstRun);
      expect(host.textContent).not.toContain("Loading...");
      expect(onboarding()).toBe(c.onboarding);
      if (c.view) expect(activeView()).toBe(c.view);
    });

  it("a route taken while the first-run answer is pending stays", async () => {
    let answer!: (first: boolean) => void;
    await mount("", new Promise<boolean>((r) => (answer = r)), false);
    expect(host.textContent).toContain("Loading...");
    await act(async () => {
      window.location.hash = "#/skills";
      window.dispatchEvent(new HashChangeEvent("hashchange"));
    });
    answer(false);
    await settle();
    for (let i = 0; i < 1000 && host.textContent?.includes("Loading..."); i++) await settle();
    expect(activeView()).toBe("skills");
  });

  it("the launch mode first-run arriving before the first-run answer keeps the onboarding open", async () => {
    let answer!: (first: boolean) => void;
    await mount("", new Promise<boolean>((r) => (answer = r)), false);
    await emit("app-launch-mode", "first-run");
    answer(false);
    await settle();
    for (let i = 0; i < 1000 && !onboarding(); i++) await settle();
    expect(onboarding()).toBe(true);
  });
});

describe("program events", () => {
  it("quit_failed switches to the status panel from another view and shows the message", async () => {
    await mount("#/skills", false);
    await emit("quit_failed", { message: "default (PID=12)" });
    expect(activeView()).toBe("status");
    expect(host.querySelector(".toast-error")?.textContent).toContain("default (PID=12)");
    await emit("quit_failed", {});
    expect(host.textContent).toContain(t("control.quitFailed"));
  });

  it("open_status shows the status panel", async () => {
    await mount("#/skills", false);
    await emit("open_status", {});
    expect(activeView()).toBe("status");
  });

  it("app-launch-mode: only first-run opens the onboarding", async () => {
    await mount("", false);
    await emit("app-launch-mode", "normal");
    expect(onboarding()).toBe(false);
    await emit("app-launch-mode", "first-run");
    expect(onboarding()).toBe(true);
    expect(calls).toContain("check_environment");
  });

  it("Ctrl+Shift+O forces the onboarding from the status panel", async () => {
    await mount("", false);
    expect(activeView()).toBe("status");
    const ev = new KeyboardEvent("keydown", { key: "O", ctrlKey: true, shiftKey: true, cancelable: true });
    await act(async () => void window.dispatchEvent(ev));
    await settle();
    expect(ev.defaultPrevented).toBe(true);
    expect(onboarding()).toBe(true);
    // From a later wizard page the key goes back to the welcome page.
    const { obStore } = await import("../views/onboarding/state");
    await act(async () => obStore.set({ page: "ob-cli" }));
    expect(onboarding()).toBe(false);
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "O", ctrlKey: true, shiftKey: true, cancelable: true })));
    await settle();
    expect(onboarding()).toBe(true);
  });
});

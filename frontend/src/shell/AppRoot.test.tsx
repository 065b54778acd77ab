// @vitest-environment happy-dom
import { t } from "../i18n";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installAnswers } from "../platform/testBridge";


(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let answers: Record<string, unknown> = {};
const calls: string[] = [];
const events = installAnswers(() => answers, calls);

// The page's modules load after the bridge above is in place (they read it when they load).
let AppRoot: typeof import("./AppRoot").AppRoot;
let notify: typeof import("../platform/notify");
let store: typeof import("../service/store");
let connection: typeof import("../service/backend/connection");
let ob: typeof import("../views/onboarding/state");
beforeAll(async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  // A loopback base on which nothing answers: the page's fixed local base is not probed for real.
  vi.stubGlobal("fetch", () => Promise.reject(new TypeError("connection refused")));
  AppRoot = (await import("./AppRoot")).AppRoot;
  [notify, store, connection, ob] = await Promise.all([
    import("../platform/notify"), import("../service/store"), import("../service/backend/connection"), import("../views/onboarding/state"),
  ]);
  // The screens the cases show load on first use: their code is transformed here, not inside a case.
  await Promise.all([import("./OnboardingScreen"), import("../views/skills/SkillsView"), import("../views/config/ConfigView")]);
}, 120_000); // the first import transforms the whole page, slow on a loaded machine

// Each case's page. A case that outlived its time (its promise still running) finds its page gone
// at its next step and stops there, instead of acting on the next case's page; its step in
// progress ends before the cleanup starts, so no two act() scopes ever overlap (React's queue of
// pending work would stay broken for every later case).
let generation = 0;
let inflight: Promise<unknown> = Promise.resolve();
const pages: Array<{ root: Root; host: HTMLElement }> = [];

afterEach(async () => {
  generation++;
  await inflight;
  for (const p of pages.splice(0)) {
    await act(async () => p.root.unmount());
    p.host.remove();
  }
  events.clear();
  calls.length = 0;
  // What the page keeps outside React starts over: toasts and dialogs, the store, the wizard's state.
  notify.getToasts().forEach((x) => notify.toastDismiss(x.id));
  notify.closeConfirm(false);
  notify.dismissErrorPanel();
  store.appStore.set(store.initialServiceState());
  connection.resetConnectionForTests();
  ob.obStore.set(ob.initialObState());
  window.location.hash = "";
});

// Waits for conditions have their own limit, well inside the case's: a slow page fails with what it waited for.
const WAIT_MS = 30_000;
vi.setConfig({ testTimeout: 60_000 });

class Page {
  private readonly gen = generation;
  constructor(readonly host: HTMLElement) {}

  private live(): void {
    if (this.gen !== generation) throw new Error("the case ended; its page is gone");
  }

  async act(fn: () => unknown): Promise<void> {
    this.live();
    const step = Promise.resolve(act(async () => void (await fn())));
    inflight = step.catch(() => {});
    await step;
    this.live();
  }

  async settle(): Promise<void> {
    for (let i = 0; i < 5; i++) await this.act(() => new Promise((r) => setTimeout(r, 10)));
  }

  async until(cond: () => boolean, what: string): Promise<void> {
    const end = Date.now() + WAIT_MS;
    while (!cond()) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await this.settle();
    }
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.act(() => events.get(event)?.forEach((h) => h(payload)));
    await this.settle();
  }

  loading = () => this.host.textContent?.includes("Loading...") ?? false;
  onboarding = () => !!this.host.querySelector("#ob-welcome");
  activeView = () => this.host.querySelector(".sidebar .nav-item.active")?.getAttribute("data-view") ?? null;
}

async function mount(hash: string, firstRun: unknown, untilLoaded = true): Promise<Page> {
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
  const host = document.createElement("div");
  document.body.appendChild(host);
  const page = new Page(host);
  await page.act(() => {
    const root = createRoot(host);
    pages.push({ root, host });
    root.render(<AppRoot />);
  });
  await page.settle();
  // Screens beyond the first load on first use.
  if (untilLoaded) await page.until(() => !page.loading(), "the page past its loading screen");
  return page;
}

describe("desktop start screen", () => {
  const cases = [
    { name: "no workspace: onboarding", hash: "", firstRun: true, onboarding: true, view: null },
    { name: "workspace, no route: status panel", hash: "", firstRun: false, onboarding: false, view: "status" },
    { name: "workspace and a route: the routed view stays", hash: "#/skills", firstRun: false, onboarding: false, view: "skills" },
    { name: "first-run question fails: the route's default stays", hash: "#/skills", firstRun: undefined, onboarding: false, view: "skills" },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const page = await mount(c.hash, c.firstRun);
      expect(page.loading()).toBe(false);
      expect(page.onboarding()).toBe(c.onboarding);
      if (c.view) expect(page.activeView()).toBe(c.view);
    });

  it("a route taken while the first-run answer is pending stays", async () => {
    let answer!: (first: boolean) => void;
    const page = await mount("", new Promise<boolean>((r) => (answer = r)), false);
    expect(page.loading()).toBe(true);
    await page.act(() => {
      window.location.hash = "#/skills";
      window.dispatchEvent(new HashChangeEvent("hashchange"));
    });
    answer(false);
    await page.settle();
    await page.until(() => !page.loading(), "the page past its loading screen");
    expect(page.activeView()).toBe("skills");
  });

  it("the launch mode first-run arriving before the first-run answer keeps the onboarding open", async () => {
    let answer!: (first: boolean) => void;
    const page = await mount("", new Promise<boolean>((r) => (answer = r)), false);
    await page.emit("app-launch-mode", "first-run");
    answer(false);
    await page.settle();
    await page.until(page.onboarding, "the onboarding");
    expect(page.onboarding()).toBe(true);
  });
});

describe("program events", () => {
  it("quit_failed switches to the status panel from another view and shows the message", async () => {
    const page = await mount("#/skills", false);
    await page.emit("quit_failed", { message: "default (PID=12)" });
    expect(page.activeView()).toBe("status");
    expect(page.host.querySelector(".toast-error")?.textContent).toContain("default (PID=12)");
    await page.emit("quit_failed", {});
    expect(page.host.textContent).toContain(t("control.quitFailed"));
  });

  it("open_status shows the status panel", async () => {
    const page = await mount("#/skills", false);
    await page.emit("open_status", {});
    expect(page.activeView()).toBe("status");
  });

  it("app-launch-mode: only first-run opens the onboarding", async () => {
    const page = await mount("", false);
    await page.emit("app-launch-mode", "normal");
    expect(page.onboarding()).toBe(false);
    await page.emit("app-launch-mode", "first-run");
    expect(page.onboarding()).toBe(true);
    expect(calls).toContain("check_environment");
  });

  it("Ctrl+Shift+O forces the onboarding from the status panel", async () => {
    const page = await mount("", false);
    expect(page.activeView()).toBe("status");
    const ev = new KeyboardEvent("keydown", { key: "O", ctrlKey: true, shiftKey: true, cancelable: true });
    await page.act(() => void window.dispatchEvent(ev));
    await page.settle();
    expect(ev.defaultPrevented).toBe(true);
    expect(page.onboarding()).toBe(true);
    // From a later wizard page the key goes back to the welcome page.
    await page.act(() => ob.obStore.set({ page: "ob-cli" }));
    expect(page.onboarding()).toBe(false);
    await page.act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "O", ctrlKey: true, shiftKey: true, cancelable: true })));
    await page.settle();
    expect(page.onboarding()).toBe(true);
  });
});

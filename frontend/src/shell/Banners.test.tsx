// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import type { ServiceController } from "../service/control";
import { Store, initialServiceState, type ServiceState } from "../service/store";
import { UpdateFlow } from "../service/updates";
import { Banners } from "./Banners";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
setLanguage("en");

let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

/** The banners over a real store and update flow; the updater answers `latest` (or nothing). */
async function show(o: { desktop: string; latest: string | null; mismatch?: boolean; dismissed?: string }) {
  const store = new Store<ServiceState>(initialServiceState());
  if (o.mismatch) store.set({ versionMismatch: { backend: "1.0.0", desktop: o.desktop } });
  const kept = new Map<string, string>(o.dismissed ? [["brivok_release_dismissed", o.dismissed]] : []);
  const checks: string[] = [];
  const updates = new UpdateFlow(store, {
    checkForUpdate: async () => {
      checks.push("check");
      return o.latest ? { version: o.latest, downloadAndInstall: async () => {} } : null;
    },
    relaunch: async () => {},
    storage: { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => void kept.set(k, v) },
  });
  const host = document.createElement("div");
  document.body.appendChild(host);
  const render = () =>
    root!.render(
      <Banners state={store.get()} controller={{ store } as unknown as ServiceController} updates={updates} isDesktop
        desktopVersion={o.desktop} copy={async () => true} success={() => {}} />,
    );
  root = createRoot(host);
  store.subscribe(() => render());
  await act(async () => render());
  await act(async () => {});
  return { host, checks, kept };
}

describe("banners above every view", () => {
  it.each([
    { desktop: "0.0.0", latest: "9.0.0", dismissed: undefined, checks: 0, shown: false },
    { desktop: "1.2.0", latest: "1.3.0", dismissed: undefined, checks: 1, shown: true },
    { desktop: "1.2.0", latest: "1.3.0", dismissed: "1.3.0", checks: 1, shown: false },
    { desktop: "1.2.0", latest: null, dismissed: undefined, checks: 1, shown: false },
  ])("desktop $desktop, update $latest, dismissed $dismissed", async (c) => {
    const { host, checks } = await show(c);
    expect(checks.length).toBe(c.checks);
    const banner = host.querySelector("#release-banner");
    expect(!!banner).toBe(c.shown);
    if (banner) expect(banner.textContent).toContain(`Brivok ${c.latest} is available (current ${c.desktop})`);
  });

  it("the mismatch banner names both versions and closes; later dismisses the release for that version", async () => {
    const { host, kept } = await show({ desktop: "1.2.0", latest: "1.3.0", mismatch: true });
    expect(host.querySelector("#version-mismatch")!.textContent).toContain("1.0.0");
    await act(async () => (host.querySelector("#version-mismatch [aria-label=Close]") as HTMLElement).click());
    expect(host.querySelector("#version-mismatch")).toBeNull();
    await act(async () => [...host.querySelectorAll("#release-banner button")].find((b) => b.textContent === "Later")!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(host.querySelector("#release-banner")).toBeNull();
    expect(kept.get("brivok_release_dismissed")).toBe("1.3.0");
  });
});

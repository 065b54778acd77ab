// @vitest-environment happy-dom
// What the page addresses on a backend without a request of its own (frames, images, links and
// windows it opens, downloads, sockets) follows the connection record: while no service is in use
// none of it names any backend, the local one left running included; while one is, it names that one.
import { act } from "react";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { DocsView } from "../shell/DocsView";
import { webAccessUrl } from "../shell/TopBar";
import { mount } from "../ui/testMount";
import { artifactSource, type ArtifactEnv } from "../views/chat/Artifacts";
import { reportDownloadUrl } from "../views/feedback/feedback";
import { orgSocketUrl } from "../views/org/api";
import { AvatarBase, OrgAvatar } from "../views/org/avatars";
import { LOCAL_BASE, changeConnection } from "./backend";
import { resetConnectionForTests } from "./backend/connection";
import { startServer, type TestServer } from "./testServer";
import { until } from "./testWait";

setLanguage("zh");
// Between tests, when no view is mounted any more.
beforeEach(() => resetConnectionForTests());

const DOCS = { "GET /user-docs/": () => ({ json: {} }) };
let b: TestServer;
let c: TestServer;
beforeAll(async () => {
  b = await startServer({ ...DOCS });
  c = await startServer({ ...DOCS });
});
afterAll(async () => {
  await b.close();
  await c.close();
});

const artifactEnv = (base: string): ArtifactEnv => ({ apiBaseUrl: base, localDesktop: false, dataRoot: "", askConfirm: () => {} });
const srcs = (host: ParentNode, selector: string) => [...host.querySelectorAll(selector)].map((e) => e.getAttribute("src"));
const docsAsked = (s: TestServer) => s.hits.filter((h) => h === "GET /user-docs/").length;

// Every frame that loaded its page, seen from the document whenever it was made.
const loaded = new WeakSet<EventTarget>();
document.addEventListener("load", (e) => e.target && loaded.add(e.target), true);

/** Until every frame in `host` has loaded its page (a frame taken away mid-load fails the engine's fetch). */
async function framesLoaded(host: ParentNode): Promise<void> {
  await until("the frames' pages", () => [...host.querySelectorAll("iframe")].every((f) => loaded.has(f)));
}

async function mountFramed(node: React.ReactNode): Promise<HTMLElement> {
  const host = await mount(node);
  await framesLoaded(host);
  return host;
}

// Each place as the page builds it; `base` is the base its view holds (from the record, which on
// the desktop reads the local backend's while none is in use).
const PLACES: Array<[string, (base: string) => Promise<Array<string | null>>]> = [
  ["the docs frame", async () => srcs(await mountFramed(<DocsView />), "iframe")],
  ["the top bar's web access", async () => [webAccessUrl()]],
  ["a chat artifact", async (base) => [artifactSource({ artifact_type: "image", file_url: "/api/files/a.png", name: "a.png" }, artifactEnv(base)).url]],
  ["an organisation node's uploaded avatar", async (base) =>
    srcs(await mount(<AvatarBase.Provider value={base}><OrgAvatar src="/api/orgs/avatars/a.png" /></AvatarBase.Provider>), "img")],
  ["the organisation's live socket", async (base) => [orgSocketUrl(base, null, false)]],
  ["a kept bug report's download", async (base) => [reportDownloadUrl(base, "/api/bug-report/r1/download")]],
];

describe("frames, images, links, downloads and sockets on a backend", () => {
  it.each(PLACES)("%s: no backend while no service is in use", async (_name, place) => {
    changeConnection({ kind: "none" });
    expect((await place(LOCAL_BASE)).filter((u) => u !== null)).toEqual([]);
  });

  it.each(PLACES)("%s: the service in use", async (_name, place) => {
    changeConnection({ kind: "remote", address: b.base });
    const urls = await place(b.base);
    expect(urls.length).toBeGreaterThan(0);
    const host = new URL(b.base).host;
    for (const u of urls) expect(u && new URL(u).host).toBe(host);
  });

  it("the docs frame loads from the service in use; after a disconnect the view says the service is down, then frames the next", async () => {
    changeConnection({ kind: "remote", address: b.base });
    const before = docsAsked(b);
    const host = await mountFramed(<DocsView />);
    expect(docsAsked(b)).toBe(before + 1);
    await act(async () => void changeConnection({ kind: "none" }));
    expect(srcs(host, "iframe")).toEqual([]);
    expect(host.querySelector("[data-service-down]")?.textContent).toContain("后端服务未启动，请启动后再进行使用");
    await act(async () => void changeConnection({ kind: "remote", address: c.base }));
    expect(srcs(host, "iframe")).toEqual([`${c.base}/user-docs/`]);
    expect(host.querySelector("[data-service-down]")).toBeNull();
    await framesLoaded(host);
    expect([docsAsked(b), docsAsked(c)]).toEqual([before + 1, 1]);
  });
});

// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { viewClient } from "../../service/viewClient";
import { loopbackFetch, startServer, type TestServer } from "../../service/testServer";
import { untilRendered } from "../../service/testWait";
import { mount, remount } from "../../ui/testMount";
import { MessagePane } from "./MessagePane";
import type { ImMessage, Session } from "./imSessions";

setLanguage("zh");
vi.setConfig({ testTimeout: 60000 });

const msg = (prefix: string, i: number, day: number): ImMessage => ({
  id: `${prefix}-${i}`,
  role: i % 2 ? "assistant" : "user",
  content: `${prefix} message ${i}`,
  timestamp: `2026-01-0${day}T08:${String(i % 60).padStart(2, "0")}:00`,
});
// A group session of 80 messages over two days (its newest page starts at 30), a private one of 3.
const MESSAGES: Record<string, ImMessage[]> = {
  group: Array.from({ length: 80 }, (_, i) => msg("group", i, i < 40 ? 1 : 2)),
  private: Array.from({ length: 3 }, (_, i) => msg("private", i, 2)),
};
const session = (id: string): Session => ({ sessionId: id, channel: "feishu:b1" });

let srv: TestServer | null = null;
afterEach(async () => {
  await srv?.close();
  srv = null;
});

/** A loopback backend paging the sessions' messages as the platform does. */
async function backend() {
  const routes = Object.fromEntries(
    Object.keys(MESSAGES).map((id) => [
      `GET /api/im/sessions/${id}/messages`,
      (req: { url?: string }) => {
        const q = new URL(req.url ?? "", "http://x").searchParams;
        const from = q.get("date_from") ?? "";
        const all = MESSAGES[id].filter((m) => !from || String(m.timestamp).slice(0, 10) >= from);
        const limit = Number(q.get("limit") ?? 50);
        const offset = q.get("latest") === "true" ? Math.max(0, all.length - limit) : Number(q.get("offset") ?? 0);
        return { json: { messages: all.slice(offset, offset + limit), total: all.length, offset } };
      },
    ]),
  );
  srv = await startServer(routes);
}

// The page's top-of-list marker in view or not. The browser tells an observer where its target
// lies at the first frame after it starts observing, which may come before the window of a new
// session or new dates is drawn: this stand-in tells it at once, with the top in view as set.
let topInView = false;
class TopObserver {
  constructor(private readonly cb: IntersectionObserverCallback) {}
  observe(target: Element) {
    this.cb([{ isIntersecting: topInView, target } as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
  disconnect() {}
  unobserve() {}
  takeRecords() {
    return [];
  }
}
beforeEach(() => {
  topInView = false;
  vi.stubGlobal("IntersectionObserver", TopObserver);
});
afterEach(() => vi.unstubAllGlobals());

const shown = (host: HTMLElement) => [...host.querySelectorAll(".im-content")].map((e) => e.textContent);

const setDate = (host: HTMLElement, value: string) => {
  const input = host.querySelector<HTMLInputElement>(".im-dates input[type=date]")!;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
};

describe("message pane", () => {
  it.each<[string, (host: HTMLElement, node: (s: Session) => React.ReactNode) => Promise<void>, string, string[]]>([
    [
      "another session",
      (host, node) => remount(host, node(session("private"))),
      "private",
      MESSAGES.private.map((m) => m.content),
    ],
    [
      "other dates of the session",
      (host) => act(async () => setDate(host, "2026-01-02")),
      "group",
      MESSAGES.group.slice(40).map((m) => m.content),
    ],
  ])("the start of the window left asks %s for nothing older", async (_name, move, id, want) => {
    await backend();
    const asked: string[] = [];
    const client = viewClient(srv!.base, (url, init) => {
      asked.push(url);
      return loopbackFetch(url, init);
    });
    const node = (s: Session) => <MessagePane client={client} session={s} newMessages={0} serviceRunning={false} />;
    const host = await mount(node(session("group")));
    await untilRendered(() => shown(host).length === 50, "the group's newest page");
    // The new window shows its top while it loads.
    topInView = true;
    asked.length = 0;
    await move(host, node);
    await untilRendered(() => shown(host).length >= want.length, "the new window");
    const pages = asked.map((u) => new URL(u).searchParams).map((q) => q.get("latest") ?? `offset ${q.get("offset")}`);
    expect(asked.every((u) => u.includes(`/sessions/${id}/`))).toBe(true);
    expect(pages).toEqual(["true"]);
    expect(shown(host)).toEqual(want);
  });
});

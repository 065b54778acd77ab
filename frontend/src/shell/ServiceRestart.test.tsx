// @vitest-environment happy-dom
// The service of the connection stops and comes back (a crash, a restart, a heartbeat that failed
// for a while), with each view mounted by the shell's view content on the page's store and
// answered by a loopback server that is stopped and started again on its port. An open editor or
// dialog keeps what the user typed while the view shows its stopped state, and the text goes to
// the service once it answers again. A connection change meanwhile still starts the view afresh:
// the kept editor is gone and nothing typed in it is sent anywhere. A save made after the service
// stopped, before the page noticed, fails with an error and keeps the text.
import { act } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { setLanguage, t } from "../i18n";
import { closeConfirm, getConfirm, getToasts, toastDismiss } from "../platform/notify";
import type { AppActions } from "../service/appContext";
import { AppContext } from "../service/appContext";
import { LOCAL_BASE } from "../service/backend/base";
import { changeConnection, resetConnectionForTests, setConnection } from "../service/backend/connection";
import { appStore, initialServiceState, type ServiceState } from "../service/store";
import { loopbackFetch, startServer, type Route, type TestServer } from "../service/testServer";
import { mount } from "../ui/testMount";
import type { ViewId } from "./routes";
import { ViewContent } from "./ViewContent";
import { untilRendered } from "../service/testWait";

setLanguage("zh");
vi.setConfig({ testTimeout: 60000 });

// Every request as it leaves the page, with its body; and how many have no answer yet.
const sent: Array<{ what: string; body: string }> = [];
let unanswered = 0;
// The page's local backend answers at its fixed address; here that is the test backend in use.
let localBackend = LOCAL_BASE;
const recFetch = (url: string | URL | Request, init: RequestInit = {}) => {
  sent.push({ what: `${(init.method ?? "GET").toUpperCase()} ${String(url)}`, body: typeof init.body === "string" ? init.body : "" });
  const to = String(url).startsWith(LOCAL_BASE) ? localBackend + String(url).slice(LOCAL_BASE.length) : url;
  unanswered++;
  return loopbackFetch(to, init).finally(() => unanswered--);
};
const pageFetch = globalThis.fetch;
beforeAll(() => {
  globalThis.fetch = recFetch as typeof fetch;
});
afterAll(() => {
  globalThis.fetch = pageFetch;
});

// What the client views take of the root's actions.
const app = { env: { setKey() {}, saveEnvKeys: async () => {} } } as unknown as AppActions;

const RUNNING = { running: true, pid: null, pidFile: "" };
const STOPPED = { running: false, pid: null, pidFile: "" };
const DOWN = "后端服务未启动，请启动后再进行使用";
const TYPED = "刚输入还没保存的文字";
const OTHER = "换连接前输入的文字";

interface Backend {
  srv: TestServer;
  /** The changes it received: "METHOD /path" and the body. */
  writes: Array<{ key: string; body: string }>;
}

const backends: Backend[] = [];
afterEach(async () => {
  if (getConfirm()) closeConfirm(false);
  for (const x of getToasts()) toastDismiss(x.id);
  for (const b of backends.splice(0)) await b.srv.close();
  sent.length = 0;
  await act(async () => {
    appStore.set(initialServiceState());
    resetConnectionForTests();
  });
});

/** A loopback backend with `routes` (on `port` when given: the same service started again). */
async function serve(routes: Record<string, Route>, port = 0, writes: Backend["writes"] = []): Promise<Backend> {
  const out: Record<string, Route> = {};
  for (const [k, r] of Object.entries(routes))
    out[k] = k.startsWith("GET ") ? r : (req, body) => (writes.push({ key: k, body }), r(req, body));
  const b = { srv: await startServer(out, port), writes };
  backends.push(b);
  return b;
}
const portOf = (b: Backend) => Number(new URL(b.srv.base).port);

const json = (j: unknown): Route => () => ({ json: j });
const q = <T extends Element = HTMLInputElement>(sel: string) => document.querySelector<T>(sel);

/** On screen: in the document and under no hidden element. */
function shown(el: Element | null): boolean {
  if (!el?.isConnected) return false;
  for (let e = el as HTMLElement | null; e; e = e.parentElement) if (e.hidden || e.style?.display === "none") return false;
  return true;
}

const until = untilRendered;

const click = (sel: string) =>
  act(async () => {
    const el = q<HTMLElement>(sel);
    if (!el) throw new Error(`nothing matches ${sel}`);
    el.click();
  });
const clickText = (scope: string, text: string) =>
  act(async () => {
    const el = [...document.querySelectorAll<HTMLElement>(`${scope} button`)].find((b) => b.textContent?.trim() === text);
    if (!el) throw new Error(`no button "${text}" in ${scope}`);
    el.click();
  });

async function type(sel: string, value: string) {
  const el = q<HTMLInputElement | HTMLTextAreaElement>(sel);
  if (!el) throw new Error(`no field at ${sel}`);
  await act(async () => {
    const proto = el.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

interface Row {
  name: string;
  view: ViewId;
  routes: Record<string, Route>;
  /** The page state the view needs beyond the connection and the service. */
  state?: Partial<ServiceState>;
  /** Shown once the view's list is read. */
  ready: string;
  /** Opens the editor on what the list shows. */
  open: () => Promise<void>;
  /** The field the user types in, and the button that saves it. */
  field: string;
  save: string;
  /** The change the save sends. */
  write: string;
  /** The view's own stopped-state text. */
  down?: string;
  /** Whether the page shows that a save failed (default: an error toast). */
  failed?: () => boolean;
}

const MODAL_SAVE = ".modal .dialog-foot .btn.primary";
const ORG = { id: "o1", name: "A 的组织", status: "dormant", node_count: 0 };
const ROWS: Row[] = [
  {
    name: "memory: the edit dialog",
    view: "memory",
    routes: {
      "GET /api/memories": json({ memories: [{ id: "m1", type: "fact", content: "A 的记忆", importance_score: 0.5 }] }),
      "GET /api/memories/stats": json({ total: 1, by_type: { fact: 1 } }),
      "GET /api/memories/review/status": json({ status: "idle" }),
      "PUT /api/memories/m1": json({ status: "ok" }),
    },
    ready: "[data-memory=m1]",
    open: () => click(`[data-memory=m1] button[title="${t("memory.edit")}"]`),
    field: "#mem-content",
    save: MODAL_SAVE,
    write: "PUT /api/memories/m1",
  },
  {
    name: "scheduler: the task dialog",
    view: "scheduler",
    routes: {
      "GET /api/scheduler/tasks": json({
        tasks: [{ id: "t1", name: "A 的任务", task_type: "task", prompt: "整理", status: "pending", enabled: true, trigger_type: "interval", trigger_config: { interval_minutes: 5 } }],
      }),
      "GET /api/scheduler/channels": json({ channels: [] }),
      "PUT /api/scheduler/tasks/t1": json({ status: "ok" }),
    },
    ready: '[data-task="A 的任务"]',
    open: () => click(`[data-task="A 的任务"] button[title="${t("scheduler.edit")}"]`),
    field: "#sch-name",
    save: "[data-action=scheduler-save]",
    write: "PUT /api/scheduler/tasks/t1",
    down: t("scheduler.notRunning"),
  },
  {
    name: "IM sessions: the alias dialog",
    view: "im",
    routes: {
      "GET /api/im/channels": json({ channels: [{ channel: "telegram", name: "A 的频道", status: "online" }] }),
      "GET /api/im/sessions": json({ sessions: [{ sessionId: "s1", chatId: "c1", chatName: "A 的会话", chatType: "group", channel: "telegram", messageCount: 1 }] }),
      "GET /api/im/sessions/s1/messages": json({ messages: [], total: 0, offset: 0 }),
      "POST /api/im/chat-aliases": json({ status: "ok" }),
    },
    ready: "[data-channel=telegram]",
    open: async () => {
      await click("[data-channel=telegram]");
      await until(() => !!q("[data-session=s1]"), "the channel's session");
      await click("[data-session=s1] [data-action=session-menu]");
      await clickText("[data-session=s1] .im-menu", t("im.rename"));
    },
    field: ".modal input",
    save: MODAL_SAVE,
    write: "POST /api/im/chat-aliases",
  },
  {
    name: "skills: the content editor",
    view: "skills",
    routes: {
      "GET /api/skills": json({ skills: [{ skill_id: "a-skill", name: "a-skill", description: "A 的技能", enabled: true, system: false }] }),
      "GET /api/skills/content/a-skill": json({ content: "A 的技能内容" }),
      "PUT /api/skills/content/a-skill": json({ status: "ok" }),
    },
    ready: "[data-skill=a-skill]",
    open: () => click(`[data-skill=a-skill] button[title="${t("skills.edit")}"]`),
    field: "textarea.sk-editor:not([disabled])",
    save: MODAL_SAVE,
    write: "PUT /api/skills/content/a-skill",
  },
  {
    name: "agent manager: the agent editor",
    view: "agent_manager",
    state: { multiAgentEnabled: true },
    routes: {
      "GET /api/agents/profiles": json({ profiles: [{ id: "a-agent", name: "A 的助手", type: "custom", description: "", skills: [] }] }),
      "GET /api/agents/categories": json({ categories: [] }),
      "GET /api/skills": json({ skills: [] }),
      "GET /api/models": json({ models: [] }),
      "PUT /api/agents/profiles/a-agent": json({ status: "ok" }),
    },
    ready: "[data-agent=a-agent]",
    open: () => click("[data-agent=a-agent] [data-action=edit]"),
    field: "#am-name",
    save: "#am-save",
    write: "PUT /api/agents/profiles/a-agent",
    failed: () => !!q("#am-msg.error"),
  },
  {
    name: "organisations: the new-project form",
    view: "org_editor",
    routes: {
      "GET /api/orgs": json([ORG]),
      "GET /api/orgs/templates": json([]),
      [`GET /api/orgs/${ORG.id}`]: json({ ...ORG, nodes: [], edges: [] }),
      "GET /api/mcp/servers": json({ servers: [] }),
      "GET /api/skills": json({ skills: [] }),
      "GET /api/agents/profiles": json({ profiles: [] }),
      [`GET /api/orgs/${ORG.id}/projects`]: json([]),
      [`POST /api/orgs/${ORG.id}/projects`]: json({ id: "p1" }),
    },
    ready: `[data-org-id=${ORG.id}]`,
    open: async () => {
      await click(`[data-org-id=${ORG.id}]`);
      await until(() => !!q(".org-tabs"), "the organisation open");
      await clickText(".org-tabs", t("org.views.projects"));
    },
    field: `.org-form input[placeholder="${t("org.projects.name")}"]`,
    save: ".org-form:not(.org-task-form) .btn-primary",
    write: `POST /api/orgs/${ORG.id}/projects`,
  },
];

/** The page joined to `b` with its service running, showing the row's view. */
async function page(row: Row, b: Backend): Promise<HTMLElement> {
  localBackend = b.srv.base;
  await act(async () => {
    changeConnection({ kind: "local" });
    appStore.set({ ...row.state, currentWorkspaceId: "ws1", serviceStatus: RUNNING });
  });
  const host = await mount(
    <AppContext.Provider value={app}>
      <ViewContent view={row.view} stepId="llm" />
    </AppContext.Provider>,
  );
  await until(() => !!host.querySelector(row.ready), `${row.name}: the list`);
  return host;
}

/** Opens the row's editor and types `text` into it. */
async function openAndType(row: Row, text: string) {
  await row.open();
  await until(() => shown(q(row.field)), `${row.name}: the editor open`);
  await type(row.field, text);
  expect(q(row.field)!.value).toBe(text);
}

/** The page learns that the service stopped (as the heartbeat tells it), or that it runs again. */
const serviceRuns = (running: boolean) =>
  act(async () => appStore.set({ serviceStatus: running ? RUNNING : STOPPED, heartbeatState: running ? "alive" : "dead" }));

const fieldsHolding = (text: string) => [...document.querySelectorAll<HTMLInputElement>("input, textarea")].filter((e) => e.value === text);

describe("a service restart on the same connection keeps what the user typed", () => {
  for (const row of ROWS) {
    it(row.name, async () => {
      const a = await serve(row.routes);
      const host = await page(row, a);
      await openAndType(row, TYPED);

      // The service stops: its server is gone and the page learns it.
      await a.srv.close();
      await serviceRuns(false);
      await until(() => host.textContent!.includes(row.down ?? DOWN), `${row.name}: the stopped state`);
      expect(shown(q(row.field)), `${row.name}: the editor shown while the service is down`).toBe(false);
      expect(shown(q(row.save)), `${row.name}: the save button shown while the service is down`).toBe(false);

      // It runs again on the same address: the editor is back with the typed text, and saves it there.
      const again = await serve(row.routes, portOf(a), a.writes);
      await serviceRuns(true);
      await until(() => shown(q(row.field)), `${row.name}: the editor back`);
      expect(q(row.field)!.value, `${row.name}: the text after the restart`).toBe(TYPED);
      expect(host.textContent).not.toContain(row.down ?? DOWN);
      await click(row.save);
      await until(() => again.writes.some((w) => w.key === row.write && w.body.includes(TYPED)), `${row.name}: the typed text saved`);

      // Typed again, the service stops, and the page connects to another server meanwhile: the view
      // starts afresh there, without the editor, and nothing typed in it is sent.
      // The save's answer reached the page (an editor it closes must not close the next one).
      await until(() => !!host.querySelector(row.ready) && unanswered === 0, `${row.name}: the list after the save`);
      await openAndType(row, OTHER);
      await again.srv.close();
      await serviceRuns(false);
      await until(() => host.textContent!.includes(row.down ?? DOWN), `${row.name}: stopped again`);
      const b = await serve(row.routes);
      await act(async () => {
        setConnection(b.srv.base, "ws1", true);
        appStore.set({ serviceStatus: RUNNING, heartbeatState: "alive" });
      });
      await until(() => !!host.querySelector(row.ready), `${row.name}: the list of the other server`);
      expect(fieldsHolding(OTHER), `${row.name}: the editor of the previous connection`).toEqual([]);
      expect(shown(q(row.field)) && q(row.field)!.value !== "", `${row.name}: an editor with text on the new connection`).toBe(false);
      expect(sent.filter((s) => s.body.includes(OTHER)), `${row.name}: the text typed under the previous connection sent`).toEqual([]);
      expect(b.writes).toEqual([]);
    });
  }
});

describe("a save after the service stopped, before the page noticed: an error, and the text stays", () => {
  for (const row of ROWS) {
    it(row.name, async () => {
      const a = await serve(row.routes);
      await page(row, a);
      await openAndType(row, TYPED);
      await a.srv.close();
      await click(row.save);
      await until(() => (row.failed ?? (() => getToasts().some((x) => x.kind === "error")))(), `${row.name}: the failure shown`);
      expect(shown(q(row.field)), `${row.name}: the editor after the failed save`).toBe(true);
      expect(q(row.field)!.value).toBe(TYPED);
    });
  }
});

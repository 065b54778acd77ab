// @vitest-environment happy-dom
// What a view holds belongs to its connection, on loopback servers: each view shows server A's
// list, an action on it waits in its confirmation, then the page moves to server B, which answers
// slowly or fails. Nothing of A stays on screen, the waiting action is dropped, and even when it
// is forced it sends nothing (to B or to A).
import { act, type ReactNode } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage, t } from "../i18n";
import { closeConfirm, getConfirm, getToasts, toastDismiss, toastError, type ConfirmRequest } from "../platform/notify";
import { resetConnectionForTests, setConnection } from "../service/backend/connection";
import { loopbackFetch, startServer, type Route, type TestServer } from "../service/testServer";
import { mount, remount } from "../ui/testMount";
import { BackendApi } from "../service/backend/routes";
import { IdentityView } from "../views/agent/IdentityView";
import { AgentManagerView } from "../views/agentManager/AgentManagerView";
import { BotManager } from "../views/im/BotManager";
import { ImSessionsView } from "../views/im_sessions/ImSessionsView";
import { McpView } from "../views/mcp/McpView";
import { MemoryView } from "../views/memory/MemoryView";
import { orgApi } from "../views/org/api";
import { confirm as orgConfirm, makeRequest } from "../views/org/OrgEditorHost";
import { ProjectsView } from "../views/org/ProjectsView";
import { SchedulerView } from "../views/scheduler/SchedulerView";
import { SkillsView } from "../views/skills/SkillsView";
import { TokenStatsView } from "../views/tokenStats/TokenStatsView";
import { ConnectionScope } from "./ConnectionScope";
import { untilRendered } from "../service/testWait";

setLanguage("zh");
vi.setConfig({ testTimeout: 60000 });

// Every request as it leaves the page ("METHOD url"), before any server sees it.
const sent: string[] = [];
const recFetch = (url: string | URL | Request, init: RequestInit = {}) => {
  sent.push(`${(init.method ?? "GET").toUpperCase()} ${String(url)}`);
  return loopbackFetch(url, init);
};
// Views that reach the backend through the page's request wrapper (not a passed fetch) use it over loopback.
const pageFetch = globalThis.fetch;
beforeAll(() => {
  globalThis.fetch = recFetch as typeof fetch;
});
afterAll(() => {
  globalThis.fetch = pageFetch;
});

const servers: TestServer[] = [];
let release: () => void = () => {};
beforeEach(() => resetConnectionForTests());
afterEach(async () => {
  release();
  if (getConfirm()) closeConfirm(false);
  for (const x of getToasts()) toastDismiss(x.id);
  for (const s of servers.splice(0)) await s.close();
  await act(async () => resetConnectionForTests());
});

const json = (j: unknown): Route => () => ({ json: j });

interface ViewRow {
  name: string;
  /** A's answers; B has the same routes, slow or failing. */
  routes: Record<string, Route>;
  view: (base: string) => ReactNode;
  /** A text of A's the view shows. */
  shown: string;
  /** Under A, before A's list shows: opens the part of the view that shows it. */
  open?: (host: HTMLElement) => Promise<void>;
  /** Under A: starts an action on what A's list shows, up to its confirmation. */
  start?: (host: HTMLElement) => Promise<void>;
}

const click = (host: HTMLElement, sel: string) =>
  act(async () => {
    const el = host.querySelector<HTMLElement>(sel);
    if (!el) throw new Error(`nothing matches ${sel}`);
    el.click();
  });
const clickText = (host: HTMLElement, scope: string, text: string) =>
  act(async () => {
    const el = [...host.querySelectorAll<HTMLElement>(`${scope} button`)].find((b) => b.textContent?.trim() === text);
    if (!el) throw new Error(`no button "${text}" in ${scope}`);
    el.click();
  });

const ORG = { id: "o1", name: "组织" };
const ROWS: ViewRow[] = [
  {
    name: "memory (batch delete)",
    routes: {
      "GET /api/memories": json({ memories: [{ id: "a-mem-1", type: "fact", content: "A 的记忆" }, { id: "a-mem-2", content: "A 的另一条" }] }),
      "GET /api/memories/stats": json({ total: 2, by_type: { fact: 1 } }),
      "GET /api/memories/review/status": json({ status: "idle" }),
    },
    view: (base) => <MemoryView serviceRunning apiBaseUrl={base} fetchImpl={recFetch} />,
    shown: "A 的记忆",
    start: async (host) => {
      await click(host, 'th input[type="checkbox"]');
      await click(host, "[data-action=batch-delete]");
    },
  },
  {
    name: "IM bots (delete)",
    routes: {
      "GET /api/agents/bots": json({ bots: [{ id: "a-bot", type: "telegram", name: "A 的机器人", enabled: true, credentials: { bot_token: "a-secret" } }] }),
      "GET /api/agents/profiles": json({ profiles: [] }),
    },
    view: (base) => <BotManager apiBase={base} apiBaseUrl={base} multiAgentEnabled onRequestRestart={async () => {}} venvDir="" />,
    shown: "A 的机器人",
    start: (host) => clickText(host, "[data-bot=a-bot]", "删除"),
  },
  {
    name: "MCP (delete)",
    routes: { "GET /api/mcp/servers": json({ servers: [{ name: "a-mcp", connected: false, removable: true }], mcp_enabled: true }) },
    view: (base) => <McpView serviceRunning apiBaseUrl={base} fetchImpl={recFetch} />,
    shown: "a-mcp",
    start: (host) => click(host, "[data-server=a-mcp] [data-action=delete]"),
  },
  {
    name: "scheduler (delete)",
    routes: {
      "GET /api/scheduler/tasks": json({ tasks: [{ id: "a-task", name: "A 的任务", task_type: "task", status: "pending", enabled: true, deletable: true, trigger_type: "interval", trigger_config: { interval_minutes: 5 } }] }),
      "GET /api/scheduler/channels": json({ channels: [] }),
    },
    view: (base) => <SchedulerView serviceRunning apiBaseUrl={base} fetchImpl={recFetch} />,
    shown: "A 的任务",
    start: (host) => click(host, ".sch-card [data-action=delete]"),
  },
  {
    name: "skills (uninstall)",
    routes: {
      "GET /api/skills": json({ skills: [{ skill_id: "a-skill", name: "a-skill", description: "A 的技能", enabled: true, system: false }] }),
    },
    view: (base) => (
      <SkillsView serviceRunning apiBaseUrl={base} dataMode="remote" currentWorkspaceId="ws1" venvDir="" envDraft={{}}
        onEnvChange={() => {}} onSaveEnvKeys={async () => {}} fetchImpl={recFetch} />
    ),
    shown: "A 的技能",
    start: (host) => click(host, "[data-action=uninstall]"),
  },
  {
    name: "agent manager (delete)",
    routes: {
      "GET /api/agents/profiles": json({ profiles: [{ id: "a-agent", name: "A 的助手", type: "custom", description: "", skills: [] }] }),
      "GET /api/agents/categories": json({ categories: [] }),
      "GET /api/skills": json({ skills: [] }),
      "GET /api/models": json({ models: [] }),
    },
    view: (base) => <AgentManagerView apiBaseUrl={base} visible multiAgentEnabled serviceRunning fetchImpl={recFetch} />,
    shown: "A 的助手",
    start: (host) => click(host, "[data-agent=a-agent] [data-action=delete]"),
  },
  {
    name: "IM sessions (delete)",
    routes: {
      "GET /api/im/channels": json({ channels: [{ channel: "telegram", name: "A 的频道", status: "online" }] }),
      "GET /api/im/sessions": json({ sessions: [{ sessionId: "a-session", chatId: "c1", chatName: "A 的会话", chatType: "group", channel: "telegram", messageCount: 1 }] }),
      "GET /api/im/sessions/a-session/messages": json({ messages: [] }),
    },
    view: (base) => <ImSessionsView serviceRunning apiBaseUrl={base} fetchImpl={recFetch} />,
    open: async (host) => {
      await until(() => !!host.querySelector("[data-channel=telegram]"), "A's channel");
      await click(host, "[data-channel=telegram]");
    },
    shown: "A 的会话",
    start: async (host) => {
      await click(host, "[data-action=session-menu]");
      await click(host, "[data-action=session-delete]");
    },
  },
  {
    name: "token statistics",
    routes: {
      "GET /api/stats/tokens/total": json({ data: { total_tokens: 4242424, total_input: 1, total_output: 1, request_count: 7, total_cost: 0 } }),
      "GET /api/stats/tokens/summary": json({ data: [{ group_key: "a-only-model", total_tokens: 4242424, request_count: 7 }] }),
      "GET /api/stats/tokens/timeline": json({ data: [] }),
      "GET /api/stats/tokens/sessions": json({ data: [] }),
    },
    view: (base) => <TokenStatsView serviceRunning apiBaseUrl={base} fetchImpl={recFetch} />,
    shown: "a-only-model",
  },
  {
    name: "identity files",
    routes: {
      "GET /api/identity/files": json({ files: [{ name: "A-ONLY.md", is_runtime: false }] }),
      "GET /api/identity/file": json({ content: "A 的身份" }),
    },
    view: (base) => <IdentityView serviceRunning api={new BackendApi(base, recFetch)} />,
    shown: "A-ONLY.md",
  },
  {
    name: "organisation projects (delete)",
    routes: {
      [`GET /api/orgs/${ORG.id}/projects`]: json([{ id: "a-project", name: "A 的项目", tasks: [], status: "active" }]),
    },
    view: (base) => (
      <ProjectsView api={orgApi(makeRequest(base))} orgId={ORG.id} nodes={[]} confirm={orgConfirm} error={(e) => void toastError(e)} />
    ),
    shown: "A 的项目",
    start: (host) => click(host, `.org-project button[aria-label="${t("org.delete")}"]`),
  },
];

/** A server with `routes` whose answers wait until the test ends (slow) or fail. */
async function serverB(routes: Record<string, Route>, mode: "slow" | "failing"): Promise<TestServer> {
  const held = new Promise<void>((r) => (release = r));
  const out: Record<string, Route> = {};
  for (const k of Object.keys(routes))
    out[k] = mode === "slow" ? async () => (await held, { json: {} }) : () => ({ status: 500, json: { detail: "B failed" } });
  const s = await startServer(out);
  servers.push(s);
  return s;
}

const until = untilRendered;

const writes = (s: TestServer) => s.hits.filter((h) => !h.startsWith("GET "));

describe("a connection change: nothing a view held under A is shown or acted on under B", () => {
  for (const row of ROWS) {
    for (const mode of ["slow", "failing"] as const) {
      it(`${row.name}, B ${mode}`, async () => {
        const a = await startServer(row.routes);
        servers.push(a);
        const b = await serverB(row.routes, mode);
        setConnection(a.base, "ws1", true);
        const host = await mount(<ConnectionScope>{row.view(a.base)}</ConnectionScope>);
        await row.open?.(host);
        await until(() => host.textContent!.includes(row.shown), `${row.name}: A's list shown`);

        let held: ConfirmRequest | null = null;
        if (row.start) {
          await row.start(host);
          await until(() => getConfirm() !== null, `${row.name}: the action asks for confirmation`);
          held = getConfirm();
        }
        const aHits = a.hits.length;
        const sentBefore = sent.length;
        // The page moves to B: the store's new server reaches the views with the new generation.
        await act(async () => {
          setConnection(b.base, "ws1");
          await remount(host, <ConnectionScope>{row.view(b.base)}</ConnectionScope>);
        });
        if (mode === "failing") await until(() => b.hits.length > 0, `${row.name}: B was asked`);
        else await until(() => b.hits.length > 0, `${row.name}: B is being asked`);
        await act(async () => {});

        expect(host.textContent, `${row.name}: A's list on B`).not.toContain(row.shown);
        if (row.start) {
          expect(getConfirm(), `${row.name}: A's confirmation still open`).toBeNull();
          // Even a confirmation forced through after the change sends nothing.
          await act(async () => {
            held!.onConfirm();
            // Whatever the action would send leaves within its own chain of promises.
            for (let i = 0; i < 100; i++) await Promise.resolve();
          });
        }
        expect(sent.slice(sentBefore).filter((x) => !x.startsWith("GET ")), `${row.name}: writes sent after the change`).toEqual([]);
        expect(writes(b), `${row.name}: writes reached B`).toEqual([]);
        expect(writes({ ...a, hits: a.hits.slice(aHits) }), `${row.name}: writes reached A after the change`).toEqual([]);
      });
    }
  }
});

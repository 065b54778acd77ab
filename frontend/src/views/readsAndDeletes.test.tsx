// @vitest-environment happy-dom
// Every view on a real loopback server, through the page's own request wrapper. A list read the
// server refuses (a 500; a 401 while the page's session stands) says the list could not be read and
// offers to read it again, never the view's empty text, and the retry shows the list once the
// server answers. A delete the server refuses (a 500, a 401, or not sent because the session ended)
// leaves the item listed, with a word that it was not deleted and why.
import { act, type ReactNode } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage, t } from "../i18n";
import { closeConfirm, getConfirm, getErrorPanel, getToasts, toastDismiss, toastError, toastSuccess } from "../platform/notify";
import { currentStamp, endSession, resetConnectionForTests, setConnection } from "../service/backend/connection";
import { BackendApi } from "../service/backend/routes";
import { loopbackFetch, startServer, type Route, type TestServer } from "../service/testServer";
import { untilRendered } from "../service/testWait";
import { mount } from "../ui/testMount";
import { IdentityView } from "./agent/IdentityView";
import { AgentManagerView } from "./agentManager/AgentManagerView";
import { DashboardView } from "./dashboard/DashboardView";
import { BotManager } from "./im/BotManager";
import { ImSessionsView } from "./im_sessions/ImSessionsView";
import { McpView } from "./mcp/McpView";
import { MemoryView } from "./memory/MemoryView";
import { orgApi } from "./org/api";
import { CommandConsole } from "./org/CommandConsole";
import { Blackboard, Inbox } from "./org/LivePanels";
import { makeRequest } from "./org/OrgEditorHost";
import OrgEditorView from "./org/OrgEditorView";
import { ProjectsView } from "./org/ProjectsView";
import { SchedulerView } from "./scheduler/SchedulerView";
import { SkillsView } from "./skills/SkillsView";

setLanguage("zh");
vi.setConfig({ testTimeout: 60_000 });

// The page's requests go over loopback, as the program carries them.
const pageFetch = globalThis.fetch;
beforeAll(() => void (globalThis.fetch = loopbackFetch as typeof fetch));
afterAll(() => void (globalThis.fetch = pageFetch));

const servers: TestServer[] = [];
beforeEach(() => resetConnectionForTests());
afterEach(async () => {
  if (getConfirm()) closeConfirm(false);
  for (const x of getToasts()) toastDismiss(x.id);
  for (const s of servers.splice(0)) await s.close();
  await act(async () => resetConnectionForTests());
});

const json = (j: unknown): Route => () => ({ json: j });
const until = untilRendered;
const q = <T extends Element>(host: ParentNode, sel: string) => host.querySelector<T>(sel);
async function click(host: ParentNode, sel: string, text?: string) {
  await until(() => !!find(host, sel, text), `something to click: ${sel} ${text ?? ""}`);
  await act(async () => find(host, sel, text)!.click());
}
const find = (host: ParentNode, sel: string, text?: string) =>
  [...host.querySelectorAll<HTMLElement>(sel)].find((e) => text === undefined || e.textContent?.trim() === text);
/** Confirms the page's confirmation dialog once it asks. */
async function confirmIt() {
  await until(() => getConfirm() !== null, "the confirmation");
  await act(async () => closeConfirm(true));
}

const ORG = "o1";
const notify = { success: (x: string) => void toastSuccess(x), error: (x: string) => void toastError(x) };
const orgView = (base: string) => (
  <OrgEditorView request={makeRequest(base)} apiBase={base} localDesktop token={() => null} serviceRunning visible canPopup={false}
    openPopup={() => {}} notify={notify} confirm={async () => true} exportPackage={async () => null} pickFile={async () => null} serviceDown={null} />
);
const orgApiOf = (base: string) => orgApi(makeRequest(base));

// What every server answers besides the rows' own routes.
const COMMON: Record<string, Route> = {
  "GET /api/memories/stats": json({ total: 3, avg_score: 0.5, by_type: { fact: 3 } }),
  "GET /api/memories/review/status": json({ status: "idle" }),
  "GET /api/scheduler/channels": json({ channels: [] }),
  "GET /api/agents/categories": json({ categories: [{ id: "c1", label: "自建分类", builtin: false }] }),
  "GET /api/skills": json({ skills: [{ skill_id: "a-skill", name: "a-skill", description: "整理文件的技能", enabled: true, system: false }] }),
  "GET /api/models": json({ models: [] }),
  "GET /api/im/channels": json({ channels: [{ channel: "telegram", name: "电报频道", status: "online" }] }),
  "GET /api/im/sessions": json({ sessions: [{ sessionId: "s1", chatId: "c1", chatName: "群聊一", chatType: "group", channel: "telegram", messageCount: 1 }] }),
  "GET /api/im/sessions/s1/messages": json({ messages: [{ id: 1, role: "user", content: "会话里的一句话", timestamp: 1767225600 }], total: 1, offset: 0 }),
  "GET /api/orgs/templates": json([]),
  "GET /api/mcp/servers": json({ servers: [{ name: "a-mcp", connected: false, removable: true, source: "workspace" }], mcp_enabled: true }),
  "GET /api/agents/profiles": json({ profiles: [{ id: "a1", name: "写作助手", type: "custom", description: "", skills: [] }] }),
};

/** The answers of a list read, by route: what the row's list holds once the server answers. */
const LISTS: Record<string, Route> = {
  "GET /api/memories": json({ memories: [{ id: "m1", type: "fact", content: "喝茶", importance_score: 0.5 }] }),
  "GET /api/scheduler/tasks": json({
    tasks: [{ id: "t1", name: "周报提醒", task_type: "reminder", trigger_type: "interval", trigger_config: { interval_minutes: 5 }, status: "scheduled", enabled: true }],
  }),
  "GET /api/agents/bots": json({ bots: [{ id: "b1", type: "telegram", name: "值班机器人", agent_profile_id: "default", enabled: true, credentials: {} }] }),
  "GET /api/orgs": json([{ id: ORG, name: "研发组织", status: "dormant", node_count: 2 }]),
  [`GET /api/orgs/${ORG}/projects`]: json([{ id: "p1", name: "官网改版", project_type: "temporary", status: "active", tasks: [] }]),
  [`GET /api/orgs/${ORG}/memory`]: json([{ id: "e1", content: "定价已定", memory_type: "decision", scope: "org" }]),
  [`GET /api/orgs/${ORG}/inbox`]: json({ messages: [{ id: "i1", title: "待批准的预算", body: "", status: "read", requires_approval: false, acted_result: null }] }),
  "GET /api/identity/files": json({ files: [{ name: "SOUL.md", is_runtime: false }] }),
  "GET /api/agents/topology": json({ nodes: [], edges: [], stats: { total_requests: 7, successful: 7, avg_latency_ms: 1200 } }),
  [`GET /api/sessions/org_${ORG}/history`]: json({ messages: [{ role: "user", content: "指挥台里的旧命令" }] }),
};

async function server(routes: Record<string, Route>): Promise<TestServer> {
  const s = await startServer({ ...COMMON, ...LISTS, ...routes });
  servers.push(s);
  setConnection(s.base, "ws1", true);
  return s;
}

// ---- a refused list read ---------------------------------------------------------------------

interface ReadRow {
  name: string;
  /** The list read the server refuses at first. */
  path: string;
  view: (base: string) => ReactNode;
  /** Opens the part of the view that shows the list. */
  open?: (host: HTMLElement) => Promise<void>;
  /** A text of the list once the server answers it. */
  item: string;
  /** The view's text for an empty list ("" where it has none). */
  empty: string;
}

const openChannel = (host: HTMLElement) => click(host, "[data-channel=telegram]");
const READ_ROWS: ReadRow[] = [
  { name: "memory", path: "GET /api/memories", view: (b) => <MemoryView serviceRunning apiBaseUrl={b} />, item: "喝茶", empty: t("memory.empty") },
  { name: "scheduler", path: "GET /api/scheduler/tasks", view: (b) => <SchedulerView serviceRunning apiBaseUrl={b} />, item: "周报提醒", empty: t("scheduler.empty") },
  {
    name: "IM bots", path: "GET /api/agents/bots", item: "值班机器人", empty: t("imBots.empty"),
    view: (b) => <BotManager apiBase={b} apiBaseUrl={b} multiAgentEnabled onRequestRestart={async () => {}} venvDir="" />,
  },
  { name: "MCP servers", path: "GET /api/mcp/servers", view: (b) => <McpView serviceRunning apiBaseUrl={b} />, item: "a-mcp", empty: t("mcp.empty") },
  {
    name: "agent manager", path: "GET /api/agents/profiles", item: "写作助手", empty: t("agentManager.empty"),
    view: (b) => <AgentManagerView apiBaseUrl={b} visible multiAgentEnabled serviceRunning />,
  },
  { name: "IM channels", path: "GET /api/im/channels", view: (b) => <ImSessionsView serviceRunning apiBaseUrl={b} />, item: "电报频道", empty: t("im.noChannels") },
  {
    name: "IM sessions", path: "GET /api/im/sessions", view: (b) => <ImSessionsView serviceRunning apiBaseUrl={b} />, open: openChannel,
    item: "群聊一", empty: t("im.noSessions"),
  },
  {
    name: "IM messages", path: "GET /api/im/sessions/s1/messages", view: (b) => <ImSessionsView serviceRunning apiBaseUrl={b} />, open: openChannel,
    item: "会话里的一句话", empty: t("im.noMessages"),
  },
  {
    name: "skills", path: "GET /api/skills", item: "整理文件的技能", empty: t("skills.empty"),
    view: (b) => (
      <SkillsView serviceRunning apiBaseUrl={b} dataMode="remote" currentWorkspaceId="ws1" venvDir="" envDraft={{}} onEnvChange={() => {}} onSaveEnvKeys={async () => {}} />
    ),
  },
  { name: "identity files", path: "GET /api/identity/files", view: (b) => <IdentityView serviceRunning api={new BackendApi(b)} />, item: "SOUL.md", empty: "" },
  { name: "organisations", path: "GET /api/orgs", view: orgView, item: "研发组织", empty: t("org.empty") },
  {
    name: "organisation projects", path: `GET /api/orgs/${ORG}/projects`, item: "官网改版", empty: t("org.projects.none"),
    view: (b) => <ProjectsView api={orgApiOf(b)} orgId={ORG} nodes={[]} confirm={async () => true} error={notify.error} />,
  },
  { name: "blackboard", path: `GET /api/orgs/${ORG}/memory`, view: (b) => <Blackboard api={orgApiOf(b)} orgId={ORG} tick={0} />, item: "定价已定", empty: "" },
  { name: "inbox", path: `GET /api/orgs/${ORG}/inbox`, view: (b) => <Inbox api={orgApiOf(b)} orgId={ORG} onClose={() => {}} />, item: "待批准的预算", empty: "" },
  {
    name: "collaboration dashboard", path: "GET /api/agents/topology", item: `7 ${t("dashboard.requests")}`, empty: t("dashboard.waiting"),
    view: (b) => <DashboardView apiBaseUrl={b} visible multiAgentEnabled serviceRunning />,
  },
];

const READ_REFUSALS: Array<{ refusal: string; answer: Route }> = [
  { refusal: "a 500", answer: () => ({ status: 500, json: { detail: "database is locked" } }) },
  { refusal: "a 401 while the session stands", answer: () => ({ status: 401, json: { detail: "Not authenticated" } }) },
];

describe("a list read the server refuses is an error with a retry, never an empty list", () => {
  it.each(READ_ROWS.flatMap((row) => READ_REFUSALS.map((r) => ({ ...row, ...r }))))("$name, $refusal", async (row) => {
    const s = await server({ [row.path]: row.answer });
    const host = await mount(row.view(s.base));
    await row.open?.(host);
    await until(() => !!q(host, "[data-read-failed]"), `${row.name}: the read's failure shown`);
    expect(host.textContent, "the empty text").not.toContain(row.empty || "\u0000");
    expect(host.textContent).not.toContain(row.item);
    expect(q(host, "[data-read-failed] [data-action=read-retry]"), "a retry").not.toBeNull();

    // The server answers now: the retry shows the list.
    s.routes[row.path] = LISTS[row.path] ?? COMMON[row.path];
    await click(host, "[data-read-failed] [data-action=read-retry]");
    await until(() => host.textContent!.includes(row.item) && !q(host, "[data-read-failed]"), `${row.name}: the list after the retry`);
  });
});

// ---- a refused delete ------------------------------------------------------------------------

interface DeleteRow {
  name: string;
  /** The request of the delete, which the server refuses. */
  route: string;
  view: (base: string) => ReactNode;
  open?: (host: HTMLElement) => Promise<void>;
  /** A text shown while the item is listed (and, for an open session, its content). */
  item: string;
  /** Deletes the item as the user does (and confirms). */
  remove: (host: HTMLElement) => Promise<void>;
  /** The view's word that it was not deleted. */
  word: RegExp;
}

const NOT_DELETED = /未删除/;
const DELETE_ROWS: DeleteRow[] = [
  {
    name: "a memory", route: "DELETE /api/memories/m1", view: (b) => <MemoryView serviceRunning apiBaseUrl={b} />, item: "喝茶", word: NOT_DELETED,
    remove: async (h) => (await click(h, "[data-memory=m1] [data-action=delete]"), await confirmIt()),
  },
  {
    name: "memories in a batch", route: "POST /api/memories/batch-delete", view: (b) => <MemoryView serviceRunning apiBaseUrl={b} />, item: "喝茶",
    word: NOT_DELETED, remove: async (h) => (await click(h, 'th input[type="checkbox"]'), await click(h, "[data-action=batch-delete]"), await confirmIt()),
  },
  {
    name: "a scheduled task", route: "DELETE /api/scheduler/tasks/t1", view: (b) => <SchedulerView serviceRunning apiBaseUrl={b} />, item: "周报提醒",
    word: NOT_DELETED, remove: async (h) => (await click(h, ".sch-card [data-action=delete]"), await confirmIt()),
  },
  {
    name: "an open IM session", route: "DELETE /api/im/sessions/s1", view: (b) => <ImSessionsView serviceRunning apiBaseUrl={b} />, open: openChannel,
    item: "会话里的一句话", word: NOT_DELETED,
    remove: async (h) => (await click(h, "[data-action=session-menu]"), await click(h, "[data-action=session-delete]"), await confirmIt()),
  },
  {
    name: "an IM bot", route: "DELETE /api/agents/bots/b1", item: "值班机器人", word: /Bot 删除失败/,
    view: (b) => <BotManager apiBase={b} apiBaseUrl={b} multiAgentEnabled onRequestRestart={async () => {}} venvDir="" />,
    remove: async (h) => (await click(h, "[data-bot=b1] button", t("imBots.delete")), await confirmIt()),
  },
  {
    name: "an MCP server", route: "DELETE /api/mcp/servers/a-mcp", view: (b) => <McpView serviceRunning apiBaseUrl={b} />, item: "a-mcp", word: /删除失败/,
    remove: async (h) => (await click(h, "[data-server=a-mcp] [data-action=delete]"), await confirmIt()),
  },
  {
    name: "an agent", route: "DELETE /api/agents/profiles/a1", item: "写作助手", word: NOT_DELETED,
    view: (b) => <AgentManagerView apiBaseUrl={b} visible multiAgentEnabled serviceRunning />,
    remove: async (h) => (await click(h, "[data-agent=a1] [data-action=delete]"), await confirmIt()),
  },
  {
    name: "an agent category", route: "DELETE /api/agents/categories/c1", item: "自建分类", word: NOT_DELETED,
    view: (b) => <AgentManagerView apiBaseUrl={b} visible multiAgentEnabled serviceRunning />,
    remove: (h) => click(h, `button[aria-label="${t("agentManager.deleteCategory")}"]`),
  },
  {
    name: "a skill", route: "POST /api/skills/uninstall", item: "整理文件的技能", word: new RegExp(t("skills.errors.uninstall")),
    view: (b) => (
      <SkillsView serviceRunning apiBaseUrl={b} dataMode="remote" currentWorkspaceId="ws1" venvDir="" envDraft={{}} onEnvChange={() => {}} onSaveEnvKeys={async () => {}} />
    ),
    remove: async (h) => (await click(h, "[data-action=uninstall]"), await confirmIt()),
  },
  {
    name: "an organisation", route: `DELETE /api/orgs/${ORG}`, view: orgView, item: "研发组织", word: NOT_DELETED,
    remove: (h) => click(h, `[data-org-id=${ORG}] button[aria-label="${t("org.delete")}"]`),
  },
  {
    name: "an organisation's project", route: `DELETE /api/orgs/${ORG}/projects/p1`, item: "官网改版", word: NOT_DELETED,
    view: (b) => <ProjectsView api={orgApiOf(b)} orgId={ORG} nodes={[]} confirm={async () => true} error={notify.error} />,
    remove: (h) => click(h, `.org-project button[aria-label="${t("org.delete")}"]`),
  },
  {
    name: "a blackboard entry", route: `DELETE /api/orgs/${ORG}/memory/e1`, item: "定价已定", word: NOT_DELETED,
    view: (b) => <Blackboard api={orgApiOf(b)} orgId={ORG} tick={0} />,
    remove: (h) => click(h, `.org-board li button[aria-label="${t("org.delete")}"]`),
  },
  {
    name: "the command console's history", route: `DELETE /api/sessions/org_${ORG}`, item: "指挥台里的旧命令", word: NOT_DELETED,
    view: (b) => <CommandConsole api={orgApiOf(b)} scope={b} orgId={ORG} nodeId={null} onOrgEvent={() => () => {}} onClose={() => {}} />,
    remove: (h) => click(h, `button[aria-label="${t("org.consoleUi.clear")}"]`),
  },
];

type Refusal = "a 500" | "a 401 while the session stands" | "an ended session";
const DELETE_REFUSALS: Array<{ refusal: Refusal; reason: RegExp }> = [
  // The reason as the view words it: the status, or the answer's own detail.
  { refusal: "a 500", reason: /500|disk full/ },
  { refusal: "a 401 while the session stands", reason: /401|Not authenticated/ },
  { refusal: "an ended session", reason: new RegExp(t("login.notDone").slice(0, 5)) },
];

/** What the page says: its toasts, the error panel, and the notes and banners of the view. */
function said(): string[] {
  const notes = [...document.querySelectorAll(".view-note, [role=alert], .org-msg.system, [data-banner]")].map((e) => e.textContent ?? "");
  return [...getToasts().map((x) => x.text), getErrorPanel()?.text ?? "", ...notes].filter(Boolean);
}

describe("a delete the server did not do leaves the item listed, and says it was not deleted", () => {
  it.each(DELETE_ROWS.flatMap((row) => DELETE_REFUSALS.map((r) => ({ ...row, ...r }))))("$name, $refusal", async (row) => {
    const refuse: Route = () =>
      row.refusal === "a 500" ? { status: 500, json: { detail: "disk full" } } : { status: 401, json: { detail: "Not authenticated" } };
    const s = await server({ [row.route]: refuse });
    const host = await mount(row.view(s.base));
    await row.open?.(host);
    await until(() => host.textContent!.includes(row.item), `${row.name}: listed`);
    const asked = s.hits.length;
    // The session ends (another request's 401) before the user deletes: the door sends nothing.
    if (row.refusal === "an ended session") endSession(currentStamp());

    await row.remove(host);
    await until(() => said().some((x) => row.word.test(x)) && said().some((x) => row.reason.test(x)), `${row.name}: the word that it was not deleted`);
    // Whatever the view reads again meanwhile, the item stays.
    await act(async () => {
      for (let i = 0; i < 50; i++) await Promise.resolve();
    });
    expect(host.textContent, `${row.name} still listed`).toContain(row.item);
    const deletes = s.hits.slice(asked).filter((h) => h === row.route);
    expect(deletes.length, "the delete sent").toBe(row.refusal === "an ended session" ? 0 : 1);
  });
});

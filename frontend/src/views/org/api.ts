// The organisation routes of the backend, over an injected request function
// (the page's backend client: base URL, authentication, time-out, error text).
import { linkBase } from "../../service/backend";
import { normalizeOrg, Organization } from "./graph";
import { Project } from "./projects";

export type Request = (path: string, init?: { method?: string; body?: unknown; form?: FormData }) => Promise<unknown>;

export interface OrgSummary {
  id: string;
  name: string;
  status: string;
  node_count: number;
}

const enc = encodeURIComponent;

export function orgApi(request: Request) {
  const o = (id: string) => `/api/orgs/${enc(id)}`;
  const post = (path: string, body?: unknown) => request(path, { method: "POST", body });
  return {
    list: async () => ((await request("/api/orgs")) as OrgSummary[]) ?? [],
    templates: async () => ((await request("/api/orgs/templates")) as Array<{ id: string; name: string; node_count: number }>) ?? [],
    get: async (id: string) => normalizeOrg((await request(o(id))) as Record<string, unknown>),
    createBlank: async () => (await post("/api/orgs", { name: "新组织", description: "" })) as { id: string },
    createFromTemplate: async (templateId: string) => (await post("/api/orgs/from-template", { template_id: templateId })) as { id: string },
    save: async (id: string, body: Record<string, unknown>) => {
      await request(o(id), { method: "PUT", body });
    },
    remove: async (id: string) => {
      await request(o(id), { method: "DELETE" });
    },
    start: (id: string) => post(`${o(id)}/start`),
    stop: (id: string) => post(`${o(id)}/stop`),
    reset: async (id: string) => normalizeOrg((await post(`${o(id)}/reset`)) as Record<string, unknown>),
    exportPackage: (id: string) => post(`${o(id)}/export`),
    importFile: async (file: File) => {
      const form = new FormData();
      form.append("file", file);
      return (await request("/api/orgs/import", { method: "POST", form })) as {
        message?: string;
        organization?: { id: string; name: string };
      };
    },
    uploadAvatar: async (file: File) => {
      const form = new FormData();
      form.append("file", file);
      return (await request("/api/orgs/avatars/upload", { method: "POST", form })) as { url: string };
    },
    promptPreview: async (id: string, node: string) =>
      ((await request(`${o(id)}/nodes/${enc(node)}/prompt-preview`)) as { full_prompt?: string })?.full_prompt ?? "",
    mcpServers: () => request("/api/mcp/servers"),
    skills: () => request("/api/skills"),
    profiles: () => request("/api/agents/profiles"),
    // live operations
    events: (id: string, limit = 50, actor?: string) =>
      request(`${o(id)}/events?${actor ? `actor=${enc(actor)}&` : ""}limit=${limit}`),
    stats: (id: string) => request(`${o(id)}/stats`),
    nodeSchedules: (id: string, node: string) => request(`${o(id)}/nodes/${enc(node)}/schedules`),
    nodeMessages: (id: string, node: string) => request(`${o(id)}/messages?from_node=${enc(node)}&limit=20`),
    nodeThinking: (id: string, node: string) => request(`${o(id)}/nodes/${enc(node)}/thinking?limit=30`),
    nodeTasks: (id: string, node: string) => request(`${o(id)}/nodes/${enc(node)}/tasks`),
    activePlan: (id: string, node: string) => request(`${o(id)}/nodes/${enc(node)}/active-plan`),
    memory: (id: string, scope: string) => request(`${o(id)}/memory?limit=100${scope ? `&scope=${enc(scope)}` : ""}`),
    deleteMemory: (id: string, entry: string) => request(`${o(id)}/memory/${enc(entry)}`, { method: "DELETE" }),
    triggerHeartbeat: (id: string) => post(`${o(id)}/heartbeat/trigger`),
    triggerStandup: (id: string) => post(`${o(id)}/standup/trigger`),
    inbox: (id: string, filter: "all" | "unread" | "approval") =>
      request(
        `${o(id)}/inbox?${filter === "unread" ? "unread_only=true&" : filter === "approval" ? "pending_approval=true&" : ""}limit=50`,
      ),
    inboxRead: (id: string, msg: string) => post(`${o(id)}/inbox/${enc(msg)}/read`),
    inboxReadAll: (id: string) => post(`${o(id)}/inbox/read-all`),
    inboxResolve: (id: string, msg: string, decision: "approve" | "reject") =>
      post(`${o(id)}/inbox/${enc(msg)}/resolve`, { decision }),
    // projects
    projects: async (id: string) => ((await request(`${o(id)}/projects`)) as Project[]) ?? [],
    createProject: (id: string, name: string, description: string, projectType: string) =>
      post(`${o(id)}/projects`, { name, description, project_type: projectType, status: "active" }),
    deleteProject: (id: string, p: string) => request(`${o(id)}/projects/${enc(p)}`, { method: "DELETE" }),
    createTask: (id: string, p: string, body: Record<string, unknown>) => post(`${o(id)}/projects/${enc(p)}/tasks`, body),
    setTaskStatus: (id: string, p: string, t: string, status: string) =>
      request(`${o(id)}/projects/${enc(p)}/tasks/${enc(t)}`, { method: "PUT", body: { status } }),
    deleteTask: (id: string, p: string, t: string) => request(`${o(id)}/projects/${enc(p)}/tasks/${enc(t)}`, { method: "DELETE" }),
    dispatchTask: (id: string, p: string, t: string) => post(`${o(id)}/projects/${enc(p)}/tasks/${enc(t)}/dispatch`),
    taskDetail: (id: string, t: string) => request(`${o(id)}/tasks/${enc(t)}`),
    taskTimeline: (id: string, t: string) => request(`${o(id)}/tasks/${enc(t)}/timeline`),
    // console
    history: (conv: string) => request(`/api/sessions/${enc(conv)}/history`),
    /** `replace` rewrites the whole stored history; without it the messages are appended. */
    storeHistory: (conv: string, messages: Array<{ role: string; content: string }>, replace: boolean) =>
      post(`/api/sessions/${enc(conv)}/messages`, { messages, replace }),
    clearHistory: (conv: string) => request(`/api/sessions/${enc(conv)}`, { method: "DELETE" }),
    command: (id: string, content: string, target: string | null) =>
      post(`${o(id)}/command`, target ? { content, target_node_id: target } : { content }) as Promise<Record<string, unknown>>,
    commandStatus: (id: string, cmd: string) => request(`${o(id)}/commands/${enc(cmd)}`) as Promise<Record<string, unknown>>,
  };
}

export type OrgApi = ReturnType<typeof orgApi>;

/**
 * The organisation socket URL: the backend base with "http" turned into "ws"
 * and the path "/ws"; the token query only outside desktop local mode. Only
 * http(s) bases are accepted, so the socket never goes anywhere but the backend,
 * and none while no service is in use.
 */
export function orgSocketUrl(apiBase: string, token: string | null, localDesktop: boolean): string | null {
  const base = linkBase(apiBase);
  if (!base) return null;
  let u: URL;
  try {
    u = new URL(base);
  } catch {
    return null;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return null;
  const scheme = u.protocol === "https:" ? "wss:" : "ws:";
  const q = !localDesktop && token ? `?token=${encodeURIComponent(token)}` : "";
  return `${scheme}//${u.host}/ws${q}`;
}

// The agent store and the skill store: hub queries, pages, item keys and install.
import type { ViewClient } from "../../service/viewClient";
import { newestOnly } from "../../service/newestOnly";

export type StoreKind = "agents" | "skills";
export const PAGE_SIZE = 20;

export const SORTS: Record<StoreKind, string[]> = {
  agents: ["downloads", "rating", "newest"],
  skills: ["installs", "rating", "newest", "stars"],
};
export const CATEGORIES: Record<StoreKind, string[]> = {
  agents: ["general", "productivity", "business", "creative", "development", "education", "customer_service"],
  skills: ["general", "productivity", "communication", "creative", "development", "data"],
};
export const TRUST_LEVELS = ["official", "certified", "community"];

export interface StoreFilter {
  sort: string;
  page: number;
  q: string;
  category: string;
  trust: string;
}

export const initialFilter = (kind: StoreKind): StoreFilter => ({ sort: SORTS[kind][0], page: 1, q: "", category: "", trust: "" });

export interface HubItem {
  id: string;
  name: string;
  description?: string;
  authorName?: string;
  avgRating?: number;
  downloads?: number;
  isFeatured?: boolean;
  latestVersion?: string;
  license?: string;
  tags?: string[];
  installCount?: number;
  githubStars?: number;
  sourceRepo?: string;
  version?: string;
  trustLevel?: string;
}

export function storeQuery(kind: StoreKind, f: StoreFilter) {
  return {
    sort: f.sort,
    page: f.page,
    limit: String(PAGE_SIZE),
    q: f.q.trim() || undefined,
    category: f.category || undefined,
    trust_level: kind === "skills" ? f.trust || undefined : undefined,
  };
}

export function pageInfo(page: number, total: number) {
  return { prevDisabled: page <= 1, nextDisabled: page * PAGE_SIZE >= total, pages: Math.ceil(total / PAGE_SIZE) };
}

export function itemKey(kind: StoreKind, item: HubItem): string {
  const owner = kind === "agents" ? item.authorName : item.sourceRepo;
  return owner ? `${owner}::${item.id}` : item.id;
}

export const trustOf = (item: HubItem): "official" | "certified" | "community" =>
  item.trustLevel === "official" || item.trustLevel === "certified" ? item.trustLevel : "community";

export async function loadStore(c: ViewClient, kind: StoreKind, f: StoreFilter): Promise<{ items: HubItem[]; total: number }> {
  const j = await c.get<{ agents?: HubItem[]; skills?: HubItem[]; data?: HubItem[]; total?: number }>(`/api/hub/${kind}`, { query: storeQuery(kind, f) });
  const items = (kind === "agents" ? j.agents : j.skills) ?? j.data ?? [];
  return { items: Array.isArray(items) ? items : [], total: j.total ?? 0 };
}

/** The store's loader: an older filter's or page's answer that arrives late resolves to null. */
export function storeLoader(c: ViewClient, kind: StoreKind) {
  return newestOnly((f: StoreFilter) => loadStore(c, kind, f));
}

/** Installs an item; answers the name to report. The backend's skills reload is fired without waiting. */
export async function installItem(c: ViewClient, kind: StoreKind, item: HubItem): Promise<string> {
  const j = await c.post<{ profile?: { name?: string }; skill_name?: string }>(`/api/hub/${kind}/${encodeURIComponent(item.id)}/install`, {});
  c.post("/api/skills/reload", {}).catch(() => {});
  return (kind === "agents" ? j.profile?.name : j.skill_name) || item.name;
}

// Decoding of the backend's and the program's answers into the store's records.
import type { EndpointHealth, EndpointSummary, ImHealth, SkillSummary } from "../store";

export type Rec = Record<string, unknown>;

export function text(v: unknown): string {
  return typeof v === "string" ? v : v == null ? "" : String(v);
}

export function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

export function recs(v: unknown): Rec[] {
  return Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as Rec[]) : [];
}

/** Trims one leading "v" of a version text. */
function bareVersion(v: string): string {
  return v.startsWith("v") ? v.slice(1) : v;
}

/** The mismatch record; null when equal; undefined when either side is unknown or a development build. */
export function versionMismatch(backend: string, desktop: string): { backend: string; desktop: string } | null | undefined {
  if (!backend || backend === "0.0.0-dev" || !desktop || desktop === "0.0.0") return undefined;
  const b = bareVersion(backend);
  const d = bareVersion(desktop);
  return b === d ? null : { backend: b, desktop: d };
}

export function healthFromResult(r: Rec): EndpointHealth {
  return {
    status: text(r.status) || "unknown",
    latencyMs: num(r.latency_ms),
    error: r.error == null ? null : text(r.error),
    errorCategory: r.error_category == null ? null : text(r.error_category),
    consecutiveFailures: num(r.consecutive_failures) ?? 0,
    cooldownRemaining: num(r.cooldown_remaining) ?? 0,
    isExtendedCooldown: r.is_extended_cooldown === true,
    lastCheckedAt: r.last_checked_at == null ? null : text(r.last_checked_at),
  };
}

/** The endpoint health map of a `/api/health/check` result list. */
export function healthMap(results: Rec[]): Record<string, EndpointHealth> {
  const map: Record<string, EndpointHealth> = {};
  for (const r of results) if (text(r.name)) map[text(r.name)] = healthFromResult(r);
  return map;
}

/** The IM health map: by channel key, and also by type unless that would hide an online entry. */
export function buildImHealth(channels: Rec[]): Record<string, ImHealth> {
  const map: Record<string, ImHealth> = {};
  for (const ch of channels) {
    const key = text(ch.channel) || text(ch.name);
    if (!key) continue;
    const entry: ImHealth = {
      status: text(ch.status) || "unknown",
      error: ch.error == null ? null : text(ch.error),
      lastCheckedAt: ch.last_checked_at == null ? null : text(ch.last_checked_at),
    };
    map[key] = entry;
    const type = text(ch.channel_type);
    if (type && type !== key) {
      const old = map[type];
      if (!old || (entry.status === "online" && old.status !== "online")) map[type] = entry;
    }
  }
  return map;
}

export function skillSummaryOf(skills: Rec[]): SkillSummary {
  const systemCount = skills.filter((s) => s.system === true).length;
  return { count: skills.length, systemCount, externalCount: skills.length - systemCount };
}

/** The `skills` list of the bridge's JSON output. */
export function bridgeSkills(out: unknown): Rec[] {
  const parsed = (typeof out === "string" ? JSON.parse(out) : out) as { skills?: unknown };
  if (!Array.isArray(parsed?.skills)) throw new Error("no skills list");
  return recs(parsed.skills);
}

function keyPresentIn(env: Record<string, string>, keyEnv: string): boolean {
  return !!keyEnv && (env[keyEnv] ?? "").trim() !== "";
}

/** A summary row of an endpoint record (file or backend); `keyPresent` from `keyStatus` when it names the endpoint. */
export function endpointRow(e: Rec, env: Record<string, string>, keyStatus?: Map<string, boolean>): EndpointSummary {
  const name = text(e.name);
  const keyEnv = text(e.api_key_env);
  return {
    name,
    provider: text(e.provider),
    apiType: text(e.api_type),
    baseUrl: text(e.base_url),
    model: text(e.model),
    keyEnv,
    keyPresent: keyStatus?.has(name) ? keyStatus.get(name)! : keyPresentIn(env, keyEnv),
    enabled: e.enabled !== false,
  };
}

/** Summary rows of the endpoints listed in `data/llm_endpoints.json`. */
export function endpointRowsFromFile(content: string, env: Record<string, string>): EndpointSummary[] {
  const parsed = (content.trim() ? JSON.parse(content) : { endpoints: [] }) as { endpoints?: unknown };
  return recs(parsed?.endpoints)
    .filter((e) => text(e.name))
    .map((e) => endpointRow(e, env));
}

/** Rows and health entries of a `/api/models` list. */
export function modelRows(models: Rec[]): { rows: EndpointSummary[]; health: Record<string, EndpointHealth> } {
  const rows: EndpointSummary[] = [];
  const health: Record<string, EndpointHealth> = {};
  for (const m of models) {
    const name = text(m.name) || text(m.endpoint);
    if (!name) continue;
    rows.push({
      name,
      provider: text(m.provider),
      apiType: "",
      baseUrl: "",
      model: text(m.model),
      keyEnv: "",
      keyPresent: m.has_api_key === true,
      enabled: m.enabled !== false,
    });
    const status = text(m.status) || "unknown";
    health[name] = healthFromResult({ status, error: status === "unhealthy" ? "endpoint unhealthy" : null });
  }
  return { rows, health };
}

// Memories: list, statistics, edit, delete, and the background LLM review with
// its progress polling.
import { t, valueText } from "../../i18n";
import { messageOf, type ViewClient } from "../../service/viewClient";
import { newestOnly } from "../../service/newestOnly";
import { isStale } from "../../service/backend/connection";

export { newestOnly };

export interface Memory {
  id: string;
  type: string;
  content: string;
  subject?: string;
  predicate?: string;
  tags?: string[];
  /** 0 to 1; absent when the backend keeps none. */
  importance_score?: number;
  created_at?: string;
}

export interface MemoryStats {
  total: number;
  /** null when the backend gives none. */
  avg_score: number | null;
  by_type: Record<string, number>;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** A score with two decimals; "-" when there is none. */
export const scoreText = (v: number | null | undefined): string => (finite(v) ? v.toFixed(2) : "-");

export const TYPE_COLORS: Record<string, string> = {
  fact: "#3b82f6",
  preference: "#8b5cf6",
  skill: "#10b981",
  rule: "#f59e0b",
  error: "#ef4444",
  experience: "#06b6d4",
  persona_trait: "#ec4899",
  context: "#6b7280",
};
export const TYPES = Object.keys(TYPE_COLORS);

/** The label of a memory type; a missing or unknown type shows itself, or "-". */
export const typeLabel = (type: unknown) => valueText("memory.types", type);
/** The colour of a memory type (grey for any other). */
export const typeColor = (type: unknown) => (typeof type === "string" && Object.hasOwn(TYPE_COLORS, type) ? TYPE_COLORS[type] : "#6b7280");

const pad = (n: number) => String(n).padStart(2, "0");
/** month/day hours:minutes, local time. */
export function formatCreated(v: string | undefined): string {
  if (!v) return "";
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return v;
  return `${d.getMonth() + 1}/${d.getDate()} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function deleteConfirmText(content: string): string {
  const cut = content.length > 40 ? `${content.slice(0, 40)}...` : content;
  return `${t("memory.confirmDelete")}\n\n"${cut}"`;
}

/** Select-all: everything, or nothing when everything is selected already. */
export function toggleAll(selected: ReadonlySet<string>, ids: string[]): Set<string> {
  const all = ids.length > 0 && ids.every((id) => selected.has(id));
  return all ? new Set() : new Set(ids);
}

export async function loadMemories(c: ViewClient, search: string, type: string): Promise<Memory[]> {
  const j = await c.get<{ memories?: Memory[] }>("/api/memories", { query: { search: search.trim() || undefined, type: type || undefined } });
  if (!Array.isArray(j.memories)) return [];
  return j.memories
    .filter((m): m is Memory => !!m && typeof m === "object")
    .map((m) => {
      const { importance_score: score, ...rest } = m;
      return finite(score) ? { ...rest, importance_score: score } : rest;
    });
}

export async function loadStats(c: ViewClient): Promise<MemoryStats> {
  const j = await c.get<Partial<MemoryStats>>("/api/memories/stats");
  const byType = j.by_type && typeof j.by_type === "object" && !Array.isArray(j.by_type) ? j.by_type : {};
  return { total: finite(j.total) ? j.total : 0, avg_score: finite(j.avg_score) ? j.avg_score : null, by_type: byType };
}

/** Saves the text and, when one is set, the score. */
export const editMemory = (c: ViewClient, id: string, content: string, importance_score: number | undefined) =>
  c.put(`/api/memories/${encodeURIComponent(id)}`, importance_score === undefined ? { content } : { content, importance_score });
export const deleteMemory = (c: ViewClient, id: string) => c.del(`/api/memories/${encodeURIComponent(id)}`);
/** The selected memories the list still shows (a search or filter may have hidden others). */
export const shownSelection = (selected: ReadonlySet<string>, shown: readonly Memory[]): string[] =>
  shown.filter((m) => selected.has(m.id)).map((m) => m.id);
export const batchDelete = (c: ViewClient, ids: string[]) => c.post("/api/memories/batch-delete", { ids });

// ---- review ----------------------------------------------------------------

export type ReviewStatus = "idle" | "running" | "done" | "error" | "cancelled";
export interface ReviewProgress {
  status: ReviewStatus;
  phase?: string;
  batch?: number;
  total_batches?: number;
  processed?: number;
  total_memories?: number;
  error?: string;
  report?: { deleted?: number; updated?: number; merged?: number; kept?: number; errors?: number };
}

/** A status answer: the progress itself or under `progress`. */
export function readProgress(answer: unknown): ReviewProgress {
  const a = (answer ?? {}) as { progress?: unknown };
  const p = (a.progress && typeof a.progress === "object" ? a.progress : a) as Partial<ReviewProgress>;
  return { ...p, status: (p.status as ReviewStatus) ?? "idle" };
}

export function progressView(p: ReviewProgress): { percent: number; label: string; counts: string; waiting: boolean } {
  const waiting = p.phase === "llm_calling";
  const counts = `${p.processed ?? 0}/${p.total_memories ?? 0}${t("memory.reviewMemories")}`;
  const total = p.total_batches ?? 0;
  const batch = p.batch ?? 0;
  if (!total) return { percent: 0, label: t("memory.reviewPreparing"), counts, waiting };
  if (waiting)
    return { percent: Math.min(100, ((batch + 0.5) / total) * 100), label: t("memory.reviewBatch", { n: batch + 1, total }), counts, waiting };
  return { percent: Math.min(100, (batch / total) * 100), label: t("memory.reviewDoneBatches", { n: batch, total }), counts, waiting };
}

const ENDED: ReviewStatus[] = ["done", "error", "cancelled"];

/** The message at the end of a review; null when there is nothing to say. */
export function endMessage(p: ReviewProgress): { ok: boolean; text: string } | null {
  if (p.status === "done") {
    const r = p.report;
    if (!r) return null;
    let text = t("memory.reviewDone", { deleted: r.deleted ?? 0, updated: r.updated ?? 0, merged: r.merged ?? 0, kept: r.kept ?? 0 });
    if ((r.errors ?? 0) > 0) text += t("memory.reviewErrors", { errors: r.errors ?? 0 });
    return { ok: true, text };
  }
  if (p.status === "cancelled") return { ok: true, text: t("memory.reviewCancelled") };
  if (p.status === "error") return { ok: false, text: t("memory.reviewError", { error: p.error || t("memory.unknownError") }) };
  return null;
}

export interface ReviewDeps {
  client: ViewClient;
  /** The progress to show (null: idle). */
  onProgress: (p: ReviewProgress | null) => void;
  /** The review ended (lists reload). */
  onEnd: (p: ReviewProgress) => void;
  info: (text: string) => void;
  error: (text: string) => void;
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (id: never) => void;
}

/** Starts, follows and cancels the background review; status polled every 2 s. */
export class ReviewRunner {
  private timer: unknown = null;
  private inFlight = false;
  constructor(private d: ReviewDeps) {}

  get polling(): boolean {
    return this.timer !== null;
  }

  async start(): Promise<void> {
    this.d.onProgress({ status: "running" });
    try {
      const j = await this.d.client.post<{ status?: string }>("/api/memories/review", {}, { timeoutMs: 10_000 });
      if (j.status === "already_running") this.d.info(t("memory.reviewRunning"));
      this.follow();
    } catch (e) {
      if (isStale(e)) return;
      this.d.onProgress(null);
      this.d.error(messageOf(e) || t("memory.reviewStartFailed"));
    }
  }

  /** Picks up a review that already runs (another client started it). */
  async pickUp(): Promise<void> {
    try {
      const p = readProgress(await this.d.client.get("/api/memories/review/status", { timeoutMs: 3000 }));
      if (p.status === "running") {
        this.d.onProgress(p);
        this.follow();
      }
    } catch {
      /* no review */
    }
  }

  async cancel(): Promise<void> {
    try {
      await this.d.client.post("/api/memories/review/cancel", {}, { timeoutMs: 5000 });
      this.d.info(t("memory.cancelling"));
    } catch (e) {
      if (!isStale(e)) this.d.error(t("memory.cancelFailed"));
    }
  }

  /** One status check; ends polling when the review ended. */
  async tick(): Promise<void> {
    if (this.inFlight) return;
    this.inFlight = true;
    try {
      const p = readProgress(await this.d.client.get("/api/memories/review/status", { timeoutMs: 5000 }));
      if (!this.polling) return;
      if (ENDED.includes(p.status)) {
        this.stop();
        this.d.onProgress(null);
        const m = endMessage(p);
        if (m) (m.ok ? this.d.info : this.d.error)(m.text);
        this.d.onEnd(p);
      } else if (p.status === "running") this.d.onProgress(p);
      else {
        // Neither running nor ended (idle, or a status this page does not know): nothing to follow.
        this.stop();
        this.d.onProgress(null);
      }
    } catch {
      /* the next tick tries again */
    } finally {
      this.inFlight = false;
    }
  }

  stop(): void {
    if (this.timer !== null) (this.d.clearInterval ?? clearInterval)(this.timer as never);
    this.timer = null;
  }

  private follow(): void {
    if (this.timer !== null) return;
    this.timer = (this.d.setInterval ?? setInterval)(() => void this.tick(), 2000);
  }
}

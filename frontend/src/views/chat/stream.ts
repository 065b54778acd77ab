// The answer being built from stream events. Events change the accumulated
// state in place (cheap per event); `build` makes the message the screen shows.
import { toolDescription } from "./format";
import type { StreamEvent } from "./sse";
import type { Artifact, AskOption, AskQuestion, AskUser, ChainGroup, Message, Plan, PlanStep, ToolCall } from "./types";

export interface StreamHooks {
  /** An inserted user message arrived back from the backend. */
  userInsert?(content: string): void;
  /** A plan was created or the answer ended: unfinished plans of earlier messages complete. */
  completeEarlierPlans?(): void;
  uiPreference?(theme: string | undefined, language: string | undefined): void;
  agentSwitch?(name: string, reason: string): void;
  handoff?(agent: string, reason: string): void;
  toolStart?(tool: string, args: Record<string, unknown>): void;
  toolEnd?(tool: string, isError: boolean, result: string): void;
  usage?(used: number | undefined, limit: number | undefined): void;
}

const DELEGATION = new Set(["delegate_to_agent", "delegate_parallel", "spawn_agent", "create_agent"]);
export const isDelegationTool = (tool: string) => DELEGATION.has(tool);

const s = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));
const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

export function normalizePlan(raw: unknown): Plan {
  const p = obj(raw);
  const steps = Array.isArray(p.steps) ? p.steps : [];
  return {
    taskSummary: s(p.taskSummary ?? p.task_summary ?? p.summary),
    status: (s(p.status) || "in_progress") as Plan["status"],
    steps: steps.map((st, i): PlanStep => {
      const o = obj(st);
      return {
        id: s(o.id ?? o.step_id ?? i),
        description: s(o.description ?? o.title),
        status: (s(o.status) || "pending") as PlanStep["status"],
        ...(o.result != null ? { result: s(o.result) } : {}),
      };
    }),
  };
}

function options(v: unknown): AskOption[] {
  return Array.isArray(v) ? v.map((o) => { const r = obj(o); return { id: s(r.id), label: s(r.label ?? r.id) }; }) : [];
}

export function normalizeAskUser(ev: Record<string, unknown>): AskUser {
  const question = s(ev.question);
  const opts = options(ev.options);
  let questions: AskQuestion[] | undefined;
  if (Array.isArray(ev.questions) && ev.questions.length) {
    questions = ev.questions.map((q) => {
      const o = obj(q);
      return { id: s(o.id), prompt: s(o.prompt ?? o.question), options: options(o.options), allow_multiple: !!o.allow_multiple };
    });
  } else if (ev.allow_multiple && opts.length) {
    questions = [{ id: "__single__", prompt: question, options: opts, allow_multiple: true }];
  }
  const out: AskUser = { question };
  if (opts.length) out.options = opts;
  if (questions) out.questions = questions;
  if (ev.answered) {
    out.answered = true;
    out.answer = s(ev.answer);
  }
  return out;
}

const FINISHED_STEP = new Set(["completed", "skipped", "failed"]);

export class AnswerState {
  content = "";
  thinking = "";
  agentName: string | undefined;
  toolCalls: ToolCall[] = [];
  plan: Plan | undefined;
  askUser: AskUser | undefined;
  artifacts: Artifact[] = [];
  chain: ChainGroup[] = [];
  gotDone = false;
  /** The user stopped the answer. */
  stopped = false;
  private compressed: { before: number; after: number } | null = null;
  private thinkingStart = 0;

  /** The answer failed (an error event, a refused request, a broken stream). */
  error = false;

  constructor(
    private readonly now: () => number = Date.now,
    private readonly errorText: (message: string) => string = (m) => `**错误**：${m}`,
  ) {}

  private group(): ChainGroup {
    if (!this.chain.length) this.newGroup(1);
    return this.chain[this.chain.length - 1];
  }

  private newGroup(iteration: number): ChainGroup {
    const g: ChainGroup = { iteration, entries: [], toolCalls: [], hasThinking: false, durationMs: 0, collapsed: false, thinkingText: "" };
    if (this.compressed) {
      g.entries.push({ kind: "compressed", beforeTokens: this.compressed.before, afterTokens: this.compressed.after });
      this.compressed = null;
    }
    this.chain.push(g);
    return g;
  }

  /** Applies one event; answers whether the shown message changes. */
  apply(ev: StreamEvent, hooks: StreamHooks = {}): boolean {
    switch (ev.type) {
      case "heartbeat":
        return false;
      case "user_insert":
        hooks.userInsert?.(s(ev.content));
        return false;
      case "context_compressed":
        this.compressed = { before: Number(ev.before_tokens) || 0, after: Number(ev.after_tokens) || 0 };
        return true;
      case "iteration_start":
        this.newGroup(Number(ev.iteration) || this.chain.length + 1);
        return true;
      case "thinking_start":
        this.thinkingStart = this.now();
        if (!this.chain.length) this.newGroup(this.chain.length + 1);
        return true;
      case "thinking_delta": {
        const c = s(ev.content);
        this.thinking += c;
        const g = this.group();
        g.thinkingText = (g.thinkingText ?? "") + c;
        return true;
      }
      case "thinking_end": {
        const g = this.group();
        const text = g.thinkingText ?? "";
        const duration = typeof ev.duration_ms === "number" ? ev.duration_ms : this.thinkingStart ? this.now() - this.thinkingStart : 0;
        const has = typeof ev.has_thinking === "boolean" ? ev.has_thinking : text !== "";
        if (has && text) {
          g.entries.push({ kind: "thinking", content: text });
          g.hasThinking = true;
        }
        g.durationMs = duration;
        g.thinkingText = "";
        return true;
      }
      case "chain_text":
        this.group().entries.push({ kind: "text", content: s(ev.content) });
        return true;
      case "text_delta":
        this.content += s(ev.content);
        return true;
      case "text":
        this.content += s(ev.content ?? ev.text);
        return true;
      case "tool_call_start": {
        const tool = s(ev.tool);
        const args = obj(ev.args);
        const id = ev.id == null ? undefined : s(ev.id);
        const call: ToolCall = { tool, args, status: "running", ...(id !== undefined ? { id } : {}) };
        this.toolCalls.push(call);
        const g = this.group();
        g.toolCalls.push({ ...call });
        g.entries.push({ kind: "tool_start", toolId: id ?? tool, tool, args, description: toolDescription(tool, args), status: "running" });
        if (DELEGATION.has(tool)) hooks.toolStart?.(tool, args);
        return true;
      }
      case "tool_call_end": {
        const tool = s(ev.tool);
        const id = ev.id == null ? undefined : s(ev.id);
        const result = s(ev.result);
        const isError = ev.is_error === true || result.startsWith("Tool error");
        const match = (c: { id?: string; tool: string; status: string }) =>
          c.status === "running" && (id !== undefined ? c.id === id : c.tool === tool);
        const call = this.toolCalls.find(match);
        if (call) {
          call.result = result;
          call.status = "done";
        }
        const g = this.group();
        const gc = g.toolCalls.find(match);
        if (gc) {
          gc.result = result;
          gc.status = "done";
        }
        const key = id ?? tool;
        const start = g.entries.find((e) => e.kind === "tool_start" && e.toolId === key && e.status === "running");
        if (start && start.kind === "tool_start") start.status = isError ? "error" : "done";
        g.entries.push({ kind: "tool_end", toolId: key, tool, result, status: isError ? "error" : "done" });
        if (DELEGATION.has(tool)) hooks.toolEnd?.(tool, ev.is_error === true || result.startsWith("❌"), result);
        return true;
      }
      case "plan_created":
        this.plan = normalizePlan(ev.plan);
        hooks.completeEarlierPlans?.();
        return true;
      case "plan_step_updated": {
        if (!this.plan) return false;
        const steps = this.plan.steps;
        const idx = ev.stepId != null ? steps.findIndex((st) => st.id === s(ev.stepId)) : Number(ev.stepIdx);
        const step = Number.isInteger(idx) ? steps[idx] : undefined;
        if (!step) return false;
        const next = { ...step, status: s(ev.status) as PlanStep["status"] };
        if (ev.result != null) next.result = s(ev.result);
        const copy = steps.slice();
        copy[idx] = next;
        const done = copy.every((st) => FINISHED_STEP.has(st.status));
        this.plan = { ...this.plan, steps: copy, status: done ? "completed" : this.plan.status };
        return true;
      }
      case "plan_completed":
        if (this.plan) this.plan = { ...this.plan, status: "completed" };
        return true;
      case "plan_cancelled":
        if (this.plan) this.plan = { ...this.plan, status: "cancelled" };
        return true;
      case "ask_user":
        this.askUser = normalizeAskUser(ev);
        return true;
      case "ui_preference":
        hooks.uiPreference?.(ev.theme == null ? undefined : s(ev.theme), ev.language == null ? undefined : s(ev.language));
        return true;
      case "artifact":
        this.artifacts.push({
          artifact_type: s(ev.artifact_type) || "file",
          ...(ev.file_url != null ? { file_url: s(ev.file_url) } : {}),
          ...(ev.path != null ? { path: s(ev.path) } : {}),
          ...(ev.name != null ? { name: s(ev.name) } : {}),
          ...(ev.caption != null ? { caption: s(ev.caption) } : {}),
          ...(typeof ev.size === "number" ? { size: ev.size } : {}),
        });
        return true;
      case "agent_handoff":
        hooks.handoff?.(s(ev.to_agent), s(ev.reason));
        return true;
      case "agent_switch":
        this.agentName = s(ev.agentName);
        hooks.agentSwitch?.(this.agentName, s(ev.reason));
        return false;
      case "error":
        this.content += `\n\n${this.errorText(s(ev.message))}`;
        this.error = true;
        return true;
      case "done": {
        this.gotDone = true;
        const u = obj(ev.usage);
        hooks.usage?.(typeof u.context_tokens === "number" ? u.context_tokens : undefined,
          typeof u.context_limit === "number" ? u.context_limit : undefined);
        if (this.plan && this.plan.status === "in_progress") this.plan = { ...this.plan, status: "completed" };
        hooks.completeEarlierPlans?.();
        return true;
      }
      default:
        return false;
    }
  }

  /** The assistant message as it stands. */
  build(base: Message, streaming: boolean): Message {
    const m: Message = { ...base, content: this.content, streaming };
    if (this.stopped) m.stopped = true;
    if (this.error) m.error = true;
    else delete m.error;
    if (this.thinking) m.thinking = this.thinking;
    if (this.agentName) m.agentName = this.agentName;
    if (this.toolCalls.length) m.toolCalls = this.toolCalls.map((c) => ({ ...c }));
    if (this.plan) m.plan = this.plan;
    if (this.askUser) m.askUser = this.askUser;
    if (this.artifacts.length) m.artifacts = this.artifacts.slice();
    if (this.chain.length)
      m.thinkingChain = this.chain.map((g) => ({ ...g, entries: g.entries.map((e) => ({ ...e })), toolCalls: g.toolCalls.map((c) => ({ ...c })) }));
    return m;
  }

  /** The answer ended (stopped, broken): tools still running are marked stopped. */
  endRunning(): void {
    for (const c of this.toolCalls) if (c.status === "running") c.status = "stopped";
    for (const g of this.chain) {
      for (const c of g.toolCalls) if (c.status === "running") c.status = "stopped";
      for (const e of g.entries) if (e.kind === "tool_start" && e.status === "running") e.status = "stopped";
    }
  }

  hasVisibleResult(): boolean {
    return this.content.trim() !== "" || !!this.askUser || this.toolCalls.length > 0;
  }
}

interface SummaryTool { name?: unknown; input_preview?: unknown; result_preview?: unknown }
interface SummaryItem {
  iteration?: unknown;
  thinking_preview?: unknown;
  thinking_duration_ms?: unknown;
  tools?: SummaryTool[];
  context_compressed?: { before_tokens?: unknown; after_tokens?: unknown } | null;
}

/** A thinking chain restored from the backend's chain summary; groups start collapsed. */
export function chainFromSummary(summary: unknown): ChainGroup[] | undefined {
  if (!Array.isArray(summary) || !summary.length) return undefined;
  return (summary as SummaryItem[]).map((it, i) => {
    const iteration = Number(it.iteration) || i + 1;
    const g: ChainGroup = { iteration, entries: [], toolCalls: [], hasThinking: false, durationMs: Number(it.thinking_duration_ms) || 0, collapsed: true };
    const preview = s(it.thinking_preview);
    if (preview) {
      g.entries.push({ kind: "thinking", content: preview });
      g.hasThinking = true;
    }
    for (const t of Array.isArray(it.tools) ? it.tools : []) {
      const name = s(t.name);
      const result = s(t.result_preview) || s(t.input_preview);
      const toolId = `restored-${iteration}-${name}`;
      g.entries.push({ kind: "tool_end", toolId, tool: name, result, status: "done" });
      g.toolCalls.push({ tool: name, args: {}, status: "done", id: toolId, result });
    }
    if (it.context_compressed)
      g.entries.push({ kind: "compressed", beforeTokens: Number(it.context_compressed.before_tokens) || 0, afterTokens: Number(it.context_compressed.after_tokens) || 0 });
    return g;
  });
}

/** Times from the backend may be seconds or milliseconds. */
export function toMs(t: unknown, fallback: number): number {
  const n = typeof t === "number" ? t : typeof t === "string" && t.trim() !== "" ? Number(t) : NaN;
  if (!Number.isFinite(n)) {
    const d = typeof t === "string" ? Date.parse(t) : NaN;
    return Number.isFinite(d) ? d : fallback;
  }
  return n < 1e12 ? Math.round(n * 1000) : n;
}

/** A message of GET /api/sessions/{id}/history as the page keeps it. */
export function mapHistoryMessage(raw: unknown, i: number, now: number): Message {
  const m = obj(raw);
  const role = (["user", "assistant", "system"].includes(s(m.role)) ? s(m.role) : "assistant") as Message["role"];
  const out: Message = { id: s(m.id) || `h-${i}`, role, content: s(m.content), timestamp: toMs(m.timestamp, now) };
  const chain = chainFromSummary(m.chain_summary);
  if (chain) out.thinkingChain = chain;
  if (Array.isArray(m.artifacts) && m.artifacts.length) out.artifacts = m.artifacts as Artifact[];
  if (m.ask_user && typeof m.ask_user === "object") {
    out.askUser = normalizeAskUser(obj(m.ask_user));
    out.content = "";
  }
  return out;
}

// Sub-agent tracking of one conversation: the agents an answer delegates to
// and the backend's sub-task list, polled while work is in progress.
import type { SubAgent, SubTask } from "./types";

export interface SubAgentDeps {
  fetchTasks(): Promise<SubTask[]>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  now(): number;
  changed(): void;
}

const FINISHED = new Set(["completed", "error", "timeout", "cancelled"]);
const allFinished = (tasks: SubTask[]) => tasks.every((t) => FINISHED.has(t.status));
const s = (v: unknown) => (typeof v === "string" ? v : v == null ? "" : String(v));

/** The agents a delegation tool call names. */
export function delegatedAgents(tool: string, args: Record<string, unknown>, now: number): string[] {
  switch (tool) {
    case "delegate_to_agent":
      return [s(args.agent_id)].filter(Boolean);
    case "delegate_parallel":
      return (Array.isArray(args.tasks) ? args.tasks : []).map((t) => s((t as Record<string, unknown>)?.agent_id)).filter(Boolean);
    case "spawn_agent":
      return [s(args.inherit_from) || s(args.agent_id) || `spawn_${now}`];
    case "create_agent":
      return [s(args.name)].filter(Boolean);
    default:
      return [];
  }
}

export class SubAgentTracker {
  agents: SubAgent[] = [];
  tasks: SubTask[] = [];
  delegating = false;
  private poll: unknown = null;
  private clearTimer: unknown = null;
  private afterStreamUntil = 0;
  private disposed = false;

  constructor(private readonly d: SubAgentDeps) {}

  /** A delegation began (tool start or hand-off). */
  start(ids: string[], reason: string): void {
    this.cancelClear();
    const now = this.d.now();
    for (const id of ids) {
      const i = this.agents.findIndex((a) => a.agentId === id);
      const a: SubAgent = { agentId: id, status: "delegating", reason, startedAt: now };
      if (i >= 0) this.agents[i] = a;
      else this.agents.push(a);
    }
    this.agents = this.agents.slice();
    if (!this.delegating) {
      this.delegating = true;
      this.schedule(500);
    }
    this.d.changed();
  }

  /** The delegation tool returned. */
  end(isError: boolean): void {
    this.agents = this.agents.map((a) => (a.status === "delegating" ? { ...a, status: isError ? "error" : "done" } : a));
    this.delegating = false;
    this.stopPoll();
    this.d.changed();
    void this.load().then(() => {
      if (this.tasks.length && allFinished(this.tasks)) this.clearLater();
    });
  }

  /** The user stopped the answer: its delegations end and no poll runs on. */
  stop(): void {
    this.agents = this.agents.map((a) => (a.status === "delegating" ? { ...a, status: "error" } : a));
    this.delegating = false;
    this.afterStreamUntil = 0;
    this.stopPoll();
    this.d.changed();
    this.clearLater();
  }

  /** The answer's stream ended. */
  streamEnded(): void {
    // A delegation whose end never arrived polls on for a bounded time only.
    if (this.delegating) {
      this.delegating = false;
      this.afterStreamUntil = this.d.now() + 600_000;
      return;
    }
    if (this.poll !== null) return;
    const running = this.tasks.some((t) => t.status === "running" || t.status === "starting");
    if (running) {
      this.afterStreamUntil = this.d.now() + 600_000;
      this.schedule(2000);
    } else {
      this.clearLater();
    }
  }

  dispose(): void {
    this.disposed = true;
    this.stopPoll();
    this.cancelClear();
  }

  private async load(): Promise<void> {
    try {
      const tasks = await this.d.fetchTasks();
      if (this.disposed) return;
      this.tasks = Array.isArray(tasks) ? tasks : [];
      this.d.changed();
    } catch {
      /* background */
    }
  }

  private schedule(ms: number): void {
    this.stopPoll();
    this.poll = this.d.setTimeout(async () => {
      this.poll = null;
      await this.load();
      if (this.disposed) return;
      const done = this.tasks.length > 0 && allFinished(this.tasks);
      if (this.delegating && !done) return this.schedule(2000);
      if (!this.delegating && this.afterStreamUntil) {
        if (done) {
          this.afterStreamUntil = 0;
          this.clearLater();
        } else if (this.d.now() < this.afterStreamUntil) this.schedule(2000);
        else this.afterStreamUntil = 0;
      }
    }, ms);
  }

  private stopPoll(): void {
    if (this.poll !== null) this.d.clearTimeout(this.poll);
    this.poll = null;
  }

  private cancelClear(): void {
    if (this.clearTimer !== null) this.d.clearTimeout(this.clearTimer);
    this.clearTimer = null;
  }

  private clearLater(): void {
    this.cancelClear();
    this.clearTimer = this.d.setTimeout(() => {
      this.clearTimer = null;
      if (this.delegating) return;
      this.agents = [];
      this.tasks = [];
      this.d.changed();
    }, 5000);
  }
}

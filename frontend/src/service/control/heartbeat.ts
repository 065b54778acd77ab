// Heartbeat of the local backend: counts failed /api/health requests, asks the
// program whether the process lives, and reports state changes to the tray.

export type HeartbeatState = "alive" | "suspect" | "degraded" | "dead";
/** "stopped": the service went down because the user stopped it (no "service stopped" notice). */
export type TrayStatus = "alive" | "degraded" | "dead" | "stopped";
export type { DataMode } from "../backend/base";
import type { DataMode } from "../backend/base";

export const HEARTBEAT_VISIBLE_MS = 5000;
export const HEARTBEAT_HIDDEN_MS = 30000;
export const HEARTBEAT_TIMEOUT_MS = 5000;

/** Kept outside the render state so a rebuilt timer continues the counts. */
export interface HeartbeatCounters {
  state: HeartbeatState;
  failures: number;
  recoveries: number;
  graceUntil: number;
  /** Set while and after a stop the user asked for, until the service is up again or started. */
  stopRequested: boolean;
}

export function newCounters(): HeartbeatCounters {
  return { state: "dead", failures: 0, recoveries: 0, graceUntil: 0, stopRequested: false };
}

/** Failures are not counted for `ms` from `now`. */
export function startGrace(c: HeartbeatCounters, ms: number, now: number): void {
  c.graceUntil = Math.max(c.graceUntil, now + ms);
  c.failures = 0;
}

export interface TickContext {
  isDesktop: boolean;
  mode: DataMode;
  workspaceId: string;
  now: number;
  checkPidAlive(workspaceId: string): Promise<boolean>;
  reportTray(status: TrayStatus): void;
  /** A requested stop is still running (an answer now does not end it). */
  stopping?: boolean;
}

/** A stop the user asked for begins: the coming death is not reported as an unasked one. */
export function beginRequestedStop(c: HeartbeatCounters): void {
  c.stopRequested = true;
}

/** A requested stop ended with the service down: the state is "dead" at once, reported as "stopped". */
export function endRequestedStop(c: HeartbeatCounters, ctx: Pick<TickContext, "isDesktop" | "reportTray">): void {
  // Counted as past the fifth failure, so the next failing ticks keep "dead" instead of passing "suspect".
  c.failures = Math.max(c.failures, 5);
  c.recoveries = 0;
  enter(c, "dead", ctx);
}

/** A start the user asked for: a later death is unasked again. */
export function clearRequestedStop(c: HeartbeatCounters): void {
  c.stopRequested = false;
}

export type HealthResult = { ok: true; version?: string } | { ok: false };

/** What the tick means for the service record. */
export type TickEffect =
  | { kind: "none" }
  | { kind: "up"; version?: string }
  | { kind: "degraded" }
  | { kind: "down" };

/** The tray's word for a state; a death after a requested stop is "stopped". */
function trayWord(c: HeartbeatCounters, s: Exclude<HeartbeatState, "suspect">): TrayStatus {
  return s === "dead" && c.stopRequested ? "stopped" : s;
}

function enter(c: HeartbeatCounters, next: HeartbeatState, ctx: Pick<TickContext, "isDesktop" | "reportTray">): void {
  if (c.state === next) return;
  c.state = next;
  if (ctx.isDesktop && next !== "suspect") {
    try {
      ctx.reportTray(trayWord(c, next));
    } catch {
      /* a failing tray report does not stop the change */
    }
  }
}

export async function applyTick(c: HeartbeatCounters, health: HealthResult, ctx: TickContext): Promise<TickEffect> {
  if (health.ok) {
    c.failures = 0;
    const recovering = c.state === "suspect" || c.state === "degraded";
    c.recoveries = recovering ? c.recoveries + 1 : 1;
    if (!(recovering && c.recoveries < 2)) enter(c, "alive", ctx);
    if (c.state === "alive" && !ctx.stopping) c.stopRequested = false;
    return { kind: "up", version: health.version };
  }
  if (ctx.now < c.graceUntil) return { kind: "none" };
  c.recoveries = 0;
  c.failures += 1;
  if (c.failures < 2) return { kind: "none" };
  if (c.failures < 5) {
    enter(c, "suspect", ctx);
    return { kind: "none" };
  }
  if (ctx.isDesktop && ctx.mode === "local") {
    let alive = false;
    try {
      alive = (await ctx.checkPidAlive(ctx.workspaceId)) === true;
    } catch {
      alive = false;
    }
    if (alive) {
      enter(c, "degraded", ctx);
      return { kind: "degraded" };
    }
  }
  enter(c, "dead", ctx);
  return { kind: "down" };
}

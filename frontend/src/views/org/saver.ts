// Quiet saves of the open organisation: 300 ms after the last trigger, skipped
// when the body is unchanged since the last save, never over changes that
// another window saved after this one loaded, and never under another
// connection than the one the organisation was read under.
import { currentStamp, isCurrent, isStale, type ConnectionStamp } from "../../service/backend/connection";
import { Organization, OrgNode, savedBody } from "./graph";

export interface SaverDeps {
  /** PUT /api/orgs/{id}; rejects with an error text. */
  put(id: string, body: Record<string, unknown>): Promise<void>;
  /** GET /api/orgs/{id}: what the backend holds now. */
  get(id: string): Promise<Organization>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export type SaveOutcome =
  | { kind: "unchanged" }
  /** `added`: nodes the running organisation added meanwhile, kept in the saved body. */
  | { kind: "saved"; added?: Organization }
  /** Someone else changed the design: nothing was saved, the user's edit stays as it is. */
  | { kind: "conflict"; current: Organization }
  /** The organisation was read under another connection: nothing was sent. */
  | { kind: "otherConnection" }
  /** The connection changed while saving: the answer is not this page's any more. */
  | { kind: "stale" }
  | { kind: "failed"; error: string };

// Node fields the backend changes while the organisation runs: not design.
const RUNTIME_FIELDS = new Set(["status", "frozen_by", "frozen_reason", "frozen_at", "current_task"]);
// Of those, the ones a saved body never carries.
const UNSAVED_FIELDS = new Set(["status", "current_task"]);

/** Nodes the running organisation makes itself (clones, ephemeral helpers). */
export const isRuntimeNode = (n: OrgNode): boolean => !!n.is_clone || !!n.ephemeral;

/** The body a save sends: the organisation without the nodes' runtime status. */
export function saveBody(org: Organization): Record<string, unknown> {
  const body = savedBody(org) as { nodes: Array<Record<string, unknown>> };
  return { ...body, nodes: body.nodes.map((n) => Object.fromEntries(Object.entries(n).filter(([k]) => !UNSAVED_FIELDS.has(k)))) };
}

export function bodyText(org: Organization): string {
  return JSON.stringify(saveBody(org));
}

/**
 * The design of an organisation, to tell whether someone else saved it: runtime
 * fields left out, and so are the nodes the running organisation added (with their edges).
 */
export function designText(org: Organization): string {
  const body = savedBody(org) as { nodes: Array<Record<string, unknown>>; edges: Array<{ source: string; target: string }> };
  const runtime = new Set(org.nodes.filter(isRuntimeNode).map((n) => n.id));
  const nodes = body.nodes
    .filter((n) => !runtime.has(String(n.id)))
    .map((n) => Object.fromEntries(Object.entries(n).filter(([k]) => !RUNTIME_FIELDS.has(k)).sort(([a], [b]) => a.localeCompare(b))));
  const edges = body.edges.filter((e) => !runtime.has(e.source) && !runtime.has(e.target));
  return JSON.stringify({ ...body, nodes, edges });
}

/** `mine` with the runtime nodes of `current` it does not hold yet (and their edges). */
function withRuntimeNodes(mine: Organization, current: Organization): Organization {
  const have = new Set(mine.nodes.map((n) => n.id));
  const extra = current.nodes.filter((n) => isRuntimeNode(n) && !have.has(n.id));
  if (!extra.length) return mine;
  const ids = new Set([...have, ...extra.map((n) => n.id)]);
  const haveEdges = new Set(mine.edges.map((e) => e.id));
  const edges = current.edges.filter((e) => !haveEdges.has(e.id) && ids.has(e.source) && ids.has(e.target) && (!have.has(e.source) || !have.has(e.target)));
  return { ...mine, nodes: [...mine.nodes, ...extra], edges: [...mine.edges, ...edges] };
}

export class OrgSaver {
  // Per organisation: the body last saved or loaded, its design, and the connection it was read under.
  private base = new Map<string, string>();
  private design = new Map<string, string>();
  private stamps = new Map<string, ConnectionStamp>();
  private timer: unknown = null;
  private pending: Organization | null = null;
  private chain: Promise<unknown> = Promise.resolve();
  // Bumped by each (re)load: a save of a copy taken before it is dropped.
  private generation = new Map<string, number>();

  constructor(
    private deps: SaverDeps,
    private onQuietResult: (o: SaveOutcome, org: Organization) => void = () => {},
    private delayMs = 300,
  ) {}

  /** Records what the backend held when the organisation was (re)loaded, and under which connection. */
  loaded(org: Organization, stamp: ConnectionStamp = currentStamp()): void {
    this.generation.set(org.id, (this.generation.get(org.id) ?? 0) + 1);
    this.base.set(org.id, bodyText(org));
    this.design.set(org.id, designText(org));
    this.stamps.set(org.id, stamp);
  }

  /** Whether the organisation was read under the connection in use now. */
  current(id: string): boolean {
    return isCurrent(this.stamps.get(id));
  }

  /** Schedules a quiet save; each new trigger restarts the wait. */
  schedule(org: Organization): void {
    this.pending = org;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = this.deps.setTimeout(() => {
      this.timer = null;
      const o = this.pending;
      this.pending = null;
      if (o) void this.save(o).then((r) => this.onQuietResult(r, o));
    }, this.delayMs);
  }

  /** Drops a scheduled save (the organisation was closed or deleted). */
  cancel(): void {
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
  }

  /** Saves a scheduled body at once (before switching organisation or view). */
  flush(): Promise<SaveOutcome | null> {
    const o = this.pending;
    this.cancel();
    return o ? this.save(o) : Promise.resolve(null);
  }

  /** Saves now; saves run one after another. */
  save(org: Organization): Promise<SaveOutcome> {
    const gen = this.generation.get(org.id) ?? 0;
    const run = this.chain.then(() => this.doSave(org, gen));
    this.chain = run.catch(() => undefined);
    return run;
  }

  /** Resolves when no save is on its way. */
  idle(): Promise<void> {
    return this.chain.then(() => undefined);
  }

  private stale(org: Organization, gen: number): boolean {
    return (this.generation.get(org.id) ?? 0) !== gen;
  }

  private async doSave(org: Organization, gen: number): Promise<SaveOutcome> {
    const text = bodyText(org);
    const base = this.base.get(org.id);
    if (base === text || this.stale(org, gen)) return { kind: "unchanged" };
    const stamp = this.stamps.get(org.id);
    if (!isCurrent(stamp)) return { kind: "otherConnection" };
    try {
      const design = this.design.get(org.id);
      let out = org;
      if (design !== undefined) {
        const current = await this.deps.get(org.id);
        if (this.stale(org, gen)) return { kind: "unchanged" };
        if (!isCurrent(stamp)) return { kind: "stale" };
        if (designText(current) !== design) return { kind: "conflict", current };
        out = withRuntimeNodes(org, current);
      }
      const outText = bodyText(out);
      await this.deps.put(org.id, JSON.parse(outText));
      this.base.set(org.id, outText);
      this.design.set(org.id, designText(out));
      return out === org ? { kind: "saved" } : { kind: "saved", added: out };
    } catch (e) {
      if (isStale(e)) return { kind: "stale" };
      return { kind: "failed", error: e instanceof Error ? e.message : String(e) };
    }
  }
}

// Quiet saves of the open organisation: 300 ms after the last trigger, skipped
// when the body is unchanged since the last save, and never over changes that
// another window saved after this one loaded.
import { Organization, savedBody } from "./graph";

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
  | { kind: "saved" }
  | { kind: "conflict"; current: Organization }
  | { kind: "failed"; error: string };

export function bodyText(org: Organization): string {
  return JSON.stringify(savedBody(org));
}

// Node fields the backend changes while the organisation runs: not design.
const RUNTIME_FIELDS = new Set(["status", "frozen_by", "frozen_reason", "frozen_at", "current_task"]);

/** The design of an organisation (runtime fields left out), to tell whether someone else saved it. */
export function designText(org: Organization): string {
  const body = savedBody(org) as { nodes: Array<Record<string, unknown>> };
  const nodes = body.nodes.map((n) =>
    Object.fromEntries(Object.entries(n).filter(([k]) => !RUNTIME_FIELDS.has(k)).sort(([a], [b]) => a.localeCompare(b))),
  );
  return JSON.stringify({ ...body, nodes });
}

export class OrgSaver {
  // Per organisation: the body last saved or loaded, and its design.
  private base = new Map<string, string>();
  private design = new Map<string, string>();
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

  /** Records what the backend held when the organisation was (re)loaded. */
  loaded(org: Organization): void {
    this.generation.set(org.id, (this.generation.get(org.id) ?? 0) + 1);
    this.base.set(org.id, bodyText(org));
    this.design.set(org.id, designText(org));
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
    try {
      const design = this.design.get(org.id);
      if (design !== undefined) {
        const current = await this.deps.get(org.id);
        if (this.stale(org, gen)) return { kind: "unchanged" };
        if (designText(current) !== design) {
          this.loaded(current);
          return { kind: "conflict", current };
        }
      }
      await this.deps.put(org.id, JSON.parse(text));
      this.base.set(org.id, text);
      this.design.set(org.id, designText(org));
      return { kind: "saved" };
    } catch (e) {
      return { kind: "failed", error: e instanceof Error ? e.message : String(e) };
    }
  }
}

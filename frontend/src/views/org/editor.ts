// The organisation editor's state and operations, without React: list,
// open/switch with quiet saves, canvas edits, run control, export/import.
import { t } from "../../i18n";
import {
  applyPositions,
  autoLayout,
  defaultEdge,
  defaultNode,
  exportFileName,
  hasOverlap,
  newId,
  Organization,
  OrgEdge,
  OrgNode,
  pastedNode,
  placeNewNode,
  Point,
  removeNode,
  reverseEdge,
} from "./graph";
import { OrgApi, OrgSummary } from "./api";
import { OrgSaver, SaveOutcome } from "./saver";
import { currentStamp, isCurrent, isStale, type ConnectionStamp } from "../../service/backend/connection";
import { READ_DONE, READ_PENDING, readFailure, type ReadState } from "../../service/listRead";

export type Selection = { kind: "node"; id: string } | { kind: "edge"; id: string } | null;
export type EditorView = "canvas" | "projects" | "dashboard";

export interface EditorDeps {
  api: OrgApi;
  success(text: string): void;
  error(text: string): void;
  confirm(text: string): Promise<boolean>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  /** Desktop: a save dialog and a file write; web: a download. Answers what to toast. */
  exportPackage(fileName: string, text: string): Promise<string | null>;
}

export interface EditorState {
  orgs: OrgSummary[];
  templates: Array<{ id: string; name: string; node_count: number }>;
  org: Organization | null;
  selection: Selection;
  view: EditorView;
  clipboard: OrgNode | null;
  busy: boolean;
  /** What the backend holds after someone else changed the design; the user's edit stays open beside it. */
  conflict: Organization | null;
  /** How the organisation list was read last: a failed read keeps the list shown and says so. */
  listRead: ReadState;
}

const RUNNING = new Set(["active", "running"]);
export const isRunning = (org: Organization | null) => !!org && RUNNING.has(org.status);

export class OrgEditor {
  state: EditorState = {
    orgs: [], templates: [], org: null, selection: null, view: "canvas", clipboard: null, busy: false, conflict: null, listRead: READ_PENDING,
  };
  private listeners = new Set<() => void>();
  readonly saver: OrgSaver;
  private openTurn = 0;
  /** The connection the list was read under. */
  private listStamp: ConnectionStamp | null = null;

  constructor(private deps: EditorDeps) {
    this.saver = new OrgSaver(
      {
        put: (id, body) => deps.api.save(id, body),
        get: (id) => deps.api.get(id),
        setTimeout: deps.setTimeout,
        clearTimeout: deps.clearTimeout,
      },
      (r) => this.afterSave(r, false),
    );
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getState = (): EditorState => this.state;

  private set(patch: Partial<EditorState>): void {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((l) => l());
  }

  /** Replaces the open organisation (an edit), without scheduling a save. */
  update(fn: (o: Organization) => Organization): void {
    if (!this.state.org) return;
    this.set({ org: fn(this.state.org) });
  }

  private failed(e: unknown): void {
    if (!isStale(e)) this.deps.error(String(e instanceof Error ? e.message : e));
  }

  /** Whether an action on what was read under `stamp` may go out; refuses with a toast when not. */
  private sameConnection(stamp: ConnectionStamp | null | undefined): boolean {
    if (isCurrent(stamp)) return true;
    this.deps.error(t("config.otherConnection"));
    return false;
  }

  async loadLists(): Promise<void> {
    const stamp = currentStamp();
    const [orgs, templates] = await Promise.all([
      this.deps.api.list().then((value) => ({ value }), (error: unknown) => ({ error })),
      this.deps.api.templates().catch(() => this.state.templates),
    ]);
    if (!isCurrent(stamp)) return;
    const tpl = Array.isArray(templates) ? templates : [];
    if ("error" in orgs) {
      const failed = readFailure(orgs.error);
      if (failed) this.set({ templates: tpl, listRead: failed });
      return;
    }
    this.listStamp = stamp;
    this.set({ orgs: Array.isArray(orgs.value) ? orgs.value : [], templates: tpl, listRead: READ_DONE });
  }

  /** Opens an organisation; the open one is saved quietly first. */
  async open(id: string): Promise<void> {
    // Quick clicks: only the last one opens.
    const turn = ++this.openTurn;
    await this.flush();
    const stamp = currentStamp();
    let org: Organization;
    try {
      org = await this.deps.api.get(id);
    } catch (e) {
      if (turn === this.openTurn) this.failed(e);
      return;
    }
    if (turn !== this.openTurn || !isCurrent(stamp)) return;
    this.saver.loaded(org, stamp);
    if (hasOverlap(org.nodes)) org = { ...org, nodes: applyPositions(org.nodes, autoLayout(org.nodes, org.edges)) };
    this.set({ org, selection: null, conflict: null });
  }

  close(): void {
    this.saver.cancel();
    this.set({ org: null, selection: null, conflict: null });
  }

  async createBlank(): Promise<void> {
    await this.created(() => this.deps.api.createBlank());
  }

  async createFromTemplate(templateId: string): Promise<void> {
    await this.created(() => this.deps.api.createFromTemplate(templateId));
  }

  private async created(create: () => Promise<{ id: string }>): Promise<void> {
    let r: { id: string };
    try {
      r = await create();
    } catch (e) {
      this.failed(e);
      return;
    }
    await this.loadLists();
    if (r?.id) await this.open(r.id);
  }

  /** Saves a scheduled body now (before switching organisation or view). */
  async flush(): Promise<void> {
    const r = await this.saver.flush();
    if (r) this.afterSave(r, false);
  }

  scheduleSave(): void {
    if (this.state.org) this.saver.schedule(this.state.org);
  }

  async saveNow(): Promise<void> {
    if (!this.state.org) return;
    this.saver.cancel();
    const r = await this.saver.save(this.state.org);
    this.afterSave(r, true);
  }

  private afterSave(r: SaveOutcome, loud: boolean): void {
    switch (r.kind) {
      case "saved":
        if (r.added) this.takeRuntimeNodes(r.added);
        if (loud) this.deps.success(t("org.saved"));
        void this.loadLists();
        break;
      case "unchanged":
        if (loud) this.deps.success(t("org.saved"));
        break;
      case "conflict":
        // The edit stays on screen; the user chooses to save over it or to reload.
        if (this.state.org && this.state.org.id === r.current.id) {
          if (loud || !this.state.conflict) this.deps.error(t("org.conflict"));
          this.set({ conflict: r.current });
        }
        break;
      case "otherConnection":
        this.deps.error(t("config.otherConnection"));
        break;
      case "stale":
        break;
      case "failed":
        this.deps.error(t("org.saveFailed", { error: r.error }));
        break;
    }
  }

  /** Nodes (and their edges) the running organisation added, taken into the open copy. */
  private takeRuntimeNodes(saved: Organization): void {
    this.update((o) => {
      if (o.id !== saved.id) return o;
      const nodes = new Set(o.nodes.map((n) => n.id));
      const edges = new Set(o.edges.map((e) => e.id));
      return {
        ...o,
        nodes: [...o.nodes, ...saved.nodes.filter((n) => !nodes.has(n.id))],
        edges: [...o.edges, ...saved.edges.filter((e) => !edges.has(e.id))],
      };
    });
  }

  /** After a conflict: save the open copy over the backend's, or drop it and show the backend's. */
  async resolveConflict(choice: "overwrite" | "reload"): Promise<void> {
    const current = this.state.conflict;
    const org = this.state.org;
    if (!current || !org || current.id !== org.id) return;
    if (!this.openIsCurrent(org)) return;
    this.saver.cancel();
    await this.saver.idle();
    this.saver.loaded(current);
    if (choice === "reload") {
      let shown = current;
      if (hasOverlap(shown.nodes)) shown = { ...shown, nodes: applyPositions(shown.nodes, autoLayout(shown.nodes, shown.edges)) };
      this.set({ org: shown, conflict: null, selection: null });
      return;
    }
    this.set({ conflict: null });
    const r = await this.saver.save(this.state.org ?? org);
    this.afterSave(r, true);
  }

  select(sel: Selection): void {
    const prev = this.state.selection;
    const same = prev && sel && prev.kind === sel.kind && prev.id === sel.id;
    if (same) return;
    this.set({ selection: sel });
    this.scheduleSave();
  }

  async setView(view: EditorView): Promise<void> {
    await this.flush();
    this.set({ view });
  }

  moveNode(id: string, position: Point): void {
    this.update((o) => ({ ...o, nodes: o.nodes.map((n) => (n.id === id ? { ...n, position } : n)) }));
  }

  dragEnded(): void {
    this.scheduleSave();
  }

  layout(): void {
    this.update((o) => ({ ...o, nodes: applyPositions(o.nodes, autoLayout(o.nodes, o.edges)) }));
    this.scheduleSave();
  }

  /** The add form: a role title is required. Answers an error text or null. */
  addNodeByForm(title: string, department: string): string | null {
    const role = title.trim();
    if (!role) return t("org.roleRequired");
    const org = this.state.org;
    if (!org) return null;
    const node = defaultNode({ id: newId("node"), role_title: role, department: department.trim(), position: placeNewNode(org.nodes), timeout_s: 300 });
    this.update((o) => ({ ...o, nodes: [...o.nodes, node] }));
    this.select({ kind: "node", id: node.id });
    return null;
  }

  /** The canvas menu's new node, where the menu was opened. */
  addNodeAt(p: Point): void {
    const node = defaultNode({ id: newId("node"), role_title: t("org.defaultTitle"), position: p, timeout_s: 0 });
    this.update((o) => ({ ...o, nodes: [...o.nodes, node] }));
    this.scheduleSave();
  }

  connect(source: string, target: string): void {
    if (source === target) return;
    const edge = defaultEdge({ id: newId("edge"), source, target });
    this.update((o) => ({ ...o, edges: [...o.edges, edge] }));
    this.scheduleSave();
  }

  copyNode(id: string): void {
    const n = this.state.org?.nodes.find((x) => x.id === id);
    if (n) this.set({ clipboard: n });
  }

  paste(): void {
    const c = this.state.clipboard;
    if (!c) return;
    const node = pastedNode(c, newId("node"));
    this.update((o) => ({ ...o, nodes: [...o.nodes, node] }));
    this.scheduleSave();
  }

  deleteNode(id: string): void {
    this.update((o) => removeNode(o, id));
    if (this.state.selection?.id === id) this.set({ selection: null });
    this.scheduleSave();
  }

  deleteEdge(id: string): void {
    this.update((o) => ({ ...o, edges: o.edges.filter((e) => e.id !== id) }));
    if (this.state.selection?.id === id) this.set({ selection: null });
    this.scheduleSave();
  }

  reverse(id: string): void {
    this.update((o) => ({ ...o, edges: o.edges.map((e) => (e.id === id ? reverseEdge(e) : e)) }));
    this.scheduleSave();
  }

  patchNode(id: string, patch: Partial<OrgNode>): void {
    this.update((o) => ({ ...o, nodes: o.nodes.map((n) => (n.id === id ? { ...n, ...patch } : n)) }));
  }

  patchEdge(id: string, patch: Partial<OrgEdge>): void {
    this.update((o) => ({ ...o, edges: o.edges.map((e) => (e.id === id ? { ...e, ...patch } : e)) }));
  }

  patchOrg(patch: Partial<Organization>): void {
    this.update((o) => ({ ...o, ...patch }));
  }

  /** Whether run control may act on the open organisation: read under the connection in use. */
  private openIsCurrent(org: Organization): boolean {
    return this.sameConnection(this.saver.current(org.id) ? currentStamp() : null);
  }

  async start(): Promise<void> {
    const org = this.state.org;
    if (!org || !this.openIsCurrent(org)) return;
    await this.flush();
    try {
      await this.deps.api.start(org.id);
      this.update((o) => ({ ...o, status: "active" }));
      this.deps.success(t(org.operation_mode === "autonomous" ? "org.started.autonomous" : "org.started.command"));
      void this.loadLists();
    } catch (e) {
      this.failed(e);
    }
  }

  async stop(): Promise<void> {
    const org = this.state.org;
    if (!org || !this.openIsCurrent(org)) return;
    try {
      await this.deps.api.stop(org.id);
      this.update((o) => ({ ...o, status: "dormant" }));
      this.deps.success(t("org.stopped"));
      void this.loadLists();
    } catch (e) {
      this.failed(e);
    }
  }

  /** Answers true when the organisation was reset (live data is then cleared by the caller). */
  async reset(): Promise<boolean> {
    const org = this.state.org;
    if (!org || !this.openIsCurrent(org) || !(await this.deps.confirm(t("org.confirmReset")))) return false;
    // A quiet save still pending would put the copy from before the reset back.
    this.saver.cancel();
    await this.saver.idle();
    try {
      const fresh = await this.deps.api.reset(org.id);
      this.saver.cancel();
      this.saver.loaded(fresh);
      this.set({ org: fresh, conflict: null });
      this.deps.success(t("org.resetDone"));
      return true;
    } catch (e) {
      this.failed(e);
      return false;
    }
  }

  async remove(id: string): Promise<void> {
    if (!this.sameConnection(this.listStamp) || !(await this.deps.confirm(t("org.confirmDelete")))) return;
    try {
      await this.deps.api.remove(id);
    } catch (e) {
      // Not deleted: the organisation stays listed (and open), and the user is told.
      if (!isStale(e)) this.deps.error(t("views.notDeleted", { error: e instanceof Error ? e.message : String(e) }));
      return;
    }
    if (this.state.org?.id === id) this.close();
    await this.loadLists();
  }

  async exportOrg(): Promise<void> {
    const org = this.state.org;
    if (!org) return;
    try {
      await this.flush();
      const pkg = await this.deps.api.exportPackage(org.id);
      const file = exportFileName(org.name);
      const shown = await this.deps.exportPackage(file, JSON.stringify(pkg, null, 2));
      if (shown) this.deps.success(shown);
    } catch (e) {
      this.failed(e);
    }
  }

  async importFile(file: File): Promise<void> {
    try {
      const r = await this.deps.api.importFile(file);
      this.deps.success(r?.message || t("org.imported", { name: r?.organization?.name ?? file.name }));
      await this.loadLists();
      if (r?.organization?.id) await this.open(r.organization.id);
    } catch (e) {
      this.failed(e);
    }
  }
}

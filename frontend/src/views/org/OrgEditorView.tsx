// The organisation editor view: list, canvas with property panels, live mode,
// projects, dashboard and the command console.
import { lazy, Suspense, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Activity, Download, ExternalLink, Inbox as InboxIcon, LayoutGrid, Menu, MessagesSquare, Play, Plus, RotateCcw, Save, Square, Trash2, Upload } from "lucide-react";
import { t, useLanguage, type TextKey, valueText } from "../../i18n";
import { OrgApi, orgApi, orgSocketUrl, Request } from "./api";
import { EditorDeps, EditorView, isRunning, OrgEditor } from "./editor";
import { LiveSession, LiveState } from "./liveSession";
import { NodePanel, Choices } from "./NodePanel";
import { EdgePanel, OrgSettings } from "./SidePanels";
import { Blackboard, Feed, Inbox } from "./LivePanels";
import { Dashboard, HealthDot } from "./Dashboard";
import { nodeNamer } from "./dashboard";
import { ProjectsView } from "./ProjectsView";
import { CommandConsole } from "./CommandConsole";
import { OrgEventHub } from "./orgEvents";
import { AvatarBase } from "./avatars";
import "./org.css";
import { startPolling } from "../../service/poll";
import { rowButton } from "../../ui/rowButton";
import { ServiceGate } from "../../ui/ServiceGate";
import { ListState } from "../../ui/ReadFailed";

const OrgCanvas = lazy(() => import("./OrgCanvas"));

export interface OrgEditorViewProps {
  request: Request;
  apiBase: string;
  /** Desktop local mode: the socket carries no token. */
  localDesktop: boolean;
  token(): string | null;
  serviceRunning: boolean;
  visible: boolean;
  canPopup: boolean;
  /** Opens the second window with the editor on this organisation. */
  openPopup(orgId: string | null): void;
  /** An organisation the address asks to open (the second window); `seq` counts the requests. */
  openRequest?: { org: string | null; seq: number };
  notify: { success(text: string): void; error(text: string): void };
  confirm(text: string): Promise<boolean>;
  exportPackage: EditorDeps["exportPackage"];
  pickFile(accept: string): Promise<File | null>;
  /** The view's title and the "service not running" state (shared part). */
  serviceDown: React.ReactNode;
}

const EMPTY_LIVE: LiveState = { feed: [], stats: null, node: null, blackboardTick: 0 };
const names = (v: unknown): string[] =>
  (Array.isArray(v) ? v : Array.isArray((v as { servers?: unknown[] })?.servers) ? (v as { servers: unknown[] }).servers : Array.isArray((v as { skills?: unknown[] })?.skills) ? (v as { skills: unknown[] }).skills : [])
    .map((x) => (typeof x === "string" ? x : String((x as Record<string, unknown>)?.name ?? (x as Record<string, unknown>)?.id ?? "")))
    .filter(Boolean);

export default function OrgEditorView(p: OrgEditorViewProps) {
  useLanguage();
  const api: OrgApi = useMemo(() => orgApi(p.request), [p.request]);
  const editor = useMemo(
    () =>
      new OrgEditor({
        api,
        success: p.notify.success,
        error: p.notify.error,
        confirm: p.confirm,
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        exportPackage: p.exportPackage,
      }),
    [api],
  );
  const st = useSyncExternalStore(editor.subscribe, editor.getState);
  const org = st.org;
  const [liveOn, setLiveOn] = useState(false);
  const [live, setLive] = useState<LiveSession | null>(null);
  const liveState = useSyncExternalStore(live?.subscribe ?? noSub, live?.getState ?? (() => EMPTY_LIVE));
  const [choices, setChoices] = useState<Choices>({ mcp: [], skills: [], profiles: [] });
  const [addForm, setAddForm] = useState({ title: "", dept: "", error: "" });
  const [inboxOpen, setInboxOpen] = useState(false);
  // Narrow screens: the organisation list is a drawer.
  const [listOpen, setListOpen] = useState(false);
  const [consoleFor, setConsoleFor] = useState<{ node: string | null } | null>(null);
  const openSocket = () => {
    const url = orgSocketUrl(p.apiBase, p.token(), p.localDesktop);
    if (!url) return null;
    try {
      return new WebSocket(url) as unknown as import("./liveSession").SocketLike;
    } catch {
      return null;
    }
  };
  // The organisation's events for the console, live mode on or off.
  const hub = useMemo(
    () =>
      org
        ? new OrgEventHub(org.id, {
            api,
            openSocket,
            pollEvents: p.localDesktop,
            setInterval: (fn, ms) => setInterval(fn, ms),
            clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
          })
        : null,
    [org?.id, api, p.apiBase, p.localDesktop],
  );
  useEffect(() => () => hub?.stop(), [hub]);
  useEffect(() => hub?.setLive(liveOn), [hub, liveOn]);

  // Lists and choices when shown.
  useEffect(() => {
    if (!p.visible || !p.serviceRunning) return;
    void editor.loadLists();
    void Promise.all([api.mcpServers().catch(() => []), api.skills().catch(() => []), api.profiles().catch(() => [])]).then(([m, s, pr]) =>
      setChoices({
        mcp: names(m),
        skills: names(s),
        profiles: (Array.isArray(pr) ? pr : ((pr as { profiles?: unknown[] })?.profiles ?? [])).map((x) => ({
          id: String((x as Record<string, unknown>).id ?? ""),
          name: String((x as Record<string, unknown>).name ?? (x as Record<string, unknown>).id ?? ""),
        })),
      }),
    );
    // Another server (the page connected elsewhere) is another editor: it loads its own lists.
  }, [p.visible, p.serviceRunning, editor]);

  // A running organisation turns live mode on (and locks the layout).
  const running = isRunning(org);
  useEffect(() => setLiveOn(running), [org?.id, running]);

  // Live session per organisation while live mode is on.
  useEffect(() => {
    if (!org || !liveOn) {
      setLive(null);
      return;
    }
    const s = new LiveSession(org.id, {
      api,
      // The desktop page cannot open a loopback socket from its secure origin: it polls the stored events.
      pollEvents: p.localDesktop,
      openSocket,
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      now: () => Date.now(),
      edges: () => editor.state.org?.edges ?? [],
      onNodeStatus: (node, status) => editor.patchNode(node, { status: status as never }),
      onFirstEvent: () => {
        if (!isRunning(editor.state.org)) editor.patchOrg({ status: "active" });
      },
      onEvent: (ev) => hub?.dispatch(ev),
    });
    setLive(s);
    void s.start();
    return () => s.stop();
  }, [org?.id, liveOn, p.apiBase, p.localDesktop, hub]);

  useEffect(() => {
    live?.selectNode(st.selection?.kind === "node" ? st.selection.id : null);
  }, [live, st.selection]);

  // The organisation the address asks for opens once the service answers, once per request.
  const handledRequest = useRef(-1);
  useEffect(() => {
    const req = p.openRequest;
    if (!req?.org || !p.serviceRunning || handledRequest.current === req.seq) return;
    handledRequest.current = req.seq;
    if (editor.state.org?.id !== req.org) void editor.open(req.org);
  }, [p.openRequest, p.serviceRunning, editor]);

  const sel = st.selection;
  const selNode = sel?.kind === "node" ? org?.nodes.find((n) => n.id === sel.id) : undefined;
  const selEdge = sel?.kind === "edge" ? org?.edges.find((e) => e.id === sel.id) : undefined;
  const perNode = new Map<string, Record<string, unknown>>();
  const anomalies = new Map<string, string>();
  const stats = liveOn ? liveState.stats : null;
  for (const n of (stats?.per_node as Array<Record<string, unknown>>) ?? []) perNode.set(String(n.id), n);
  for (const a of (stats?.anomalies as Array<Record<string, unknown>>) ?? []) anomalies.set(String(a.node_id), String(a.message ?? ""));

  const setView = (v: EditorView) => void editor.setView(v);
  return (
    <ServiceGate running={p.serviceRunning} down={p.serviceDown}>
      <AvatarBase.Provider value={p.apiBase}>
      <div className={`org-view${listOpen ? " list-open" : ""}`}>
        {listOpen && <div className="org-list-backdrop" onClick={() => setListOpen(false)} />}
        <aside className="org-list">
          <h3>
            {t("org.title")} <span className="beta">{t("org.beta")}</span>
          </h3>
          <div className="org-list-actions">
            <button type="button" className="btn btn-primary btn-small" onClick={() => void editor.createBlank()}>
              <Plus size={14} /> {t("org.newBlank")}
            </button>
            <button type="button" className="btn btn-small" onClick={async () => {
              const f = await p.pickFile(".json,application/json");
              if (f) await editor.importFile(f);
            }}>
              <Upload size={14} /> {t("org.import")}
            </button>
          </div>
          {st.templates.length > 0 && (
            <div className="org-templates">
              <span className="muted">{t("org.fromTemplate")}</span>
              {st.templates.map((tpl) => (
                <button key={tpl.id} type="button" className="chip" data-template={tpl.id} onClick={() => void editor.createFromTemplate(tpl.id)}>
                  {tpl.name} ({tpl.node_count})
                </button>
              ))}
            </div>
          )}
          <ListState state={st.listRead} count={st.orgs.length} empty={<div className="muted">{t("org.empty")}</div>} onRetry={() => void editor.loadLists()} />
          <ul>
            {st.orgs.map((o) => (
              <li key={o.id} className={o.id === org?.id ? "active" : ""} data-org-id={o.id} {...rowButton(() => (setListOpen(false), void editor.open(o.id)))}>
                <span>{o.name}</span>
                <small className="muted">
                  {valueText("org.status", o.status)} · {t("org.nodes", { count: o.node_count })}
                </small>
                <button type="button" className="icon-btn" aria-label={t("org.delete")} onClick={(e) => (e.stopPropagation(), void editor.remove(o.id))}>
                  <Trash2 size={14} />
                </button>
              </li>
            ))}
          </ul>
        </aside>
        {!org ? (
          <div className="org-empty muted">
            <button type="button" className="icon-btn org-list-toggle" aria-label={t("org.orgList")} aria-expanded={listOpen} onClick={() => setListOpen(true)}>
              <Menu size={16} />
            </button>
            {t("org.pick")}
          </div>
        ) : (
          <section className="org-main">
            <header className="org-toolbar">
              <button type="button" className="icon-btn org-list-toggle" aria-label={t("org.orgList")} aria-expanded={listOpen} onClick={() => setListOpen(true)}>
                <Menu size={16} />
              </button>
              <input className="org-name" aria-label={t("org.settings.name")} value={org.name}
                onChange={(e) => editor.patchOrg({ name: e.target.value })} onBlur={() => editor.scheduleSave()} />
              <span className="org-tag">{valueText("org.status", org.status)}</span>
              <HealthDot stats={stats} />
              <span className="org-tabs">
                {(["canvas", "projects", "dashboard"] as const).map((v) => (
                  <button key={v} type="button" className={st.view === v ? "active" : ""} onClick={() => setView(v)}>
                    {t(`org.views.${v}` as TextKey)}
                  </button>
                ))}
              </span>
              <span className="org-toolbar-actions">
                <button type="button" className="btn btn-small" onClick={() => editor.layout()} disabled={running}>
                  <LayoutGrid size={14} /> {t("org.layout")}
                </button>
                <button type="button" className="btn btn-primary btn-small" onClick={() => void editor.saveNow()}>
                  <Save size={14} /> {t("org.save")}
                </button>
                {org.status !== "archived" &&
                  (running ? (
                    <button type="button" className="btn btn-small" onClick={() => void editor.stop()}>
                      <Square size={14} /> {t("org.stop")}
                    </button>
                  ) : (
                    <button type="button" className="btn btn-small" onClick={() => void editor.start()}>
                      <Play size={14} /> {t("org.start")}
                    </button>
                  ))}
                <button type="button" className="btn btn-small" onClick={async () => {
                  if (await editor.reset()) live?.stop(), setLive(null), setLiveOn(false);
                }}>
                  <RotateCcw size={14} /> {t("org.reset")}
                </button>
                <button type="button" className={`btn btn-small${liveOn ? " active" : ""}`} aria-pressed={liveOn} onClick={() => setLiveOn(!liveOn)}>
                  <Activity size={14} /> {t("org.live")}
                </button>
                {liveOn && (
                  <button type="button" className="btn btn-small" onClick={() => setInboxOpen(!inboxOpen)}>
                    <InboxIcon size={14} /> {t("org.liveUi.inbox")}
                  </button>
                )}
                <button type="button" className="btn btn-small" onClick={() => void editor.exportOrg()}>
                  <Download size={14} /> {t("org.export")}
                </button>
                {p.canPopup && (
                  <button type="button" className="btn btn-small" onClick={() => p.openPopup(org.id)}>
                    <ExternalLink size={14} /> {t("org.popup")}
                  </button>
                )}
              </span>
            </header>
            {st.conflict && (
              <div className="org-conflict" role="alert">
                <span>{t("org.conflict")}</span>
                <button type="button" className="btn btn-small btn-primary" onClick={() => void editor.resolveConflict("overwrite")}>
                  {t("org.conflictOverwrite")}
                </button>
                <button type="button" className="btn btn-small" onClick={() => void editor.resolveConflict("reload")}>
                  {t("org.conflictReload")}
                </button>
              </div>
            )}
            <div className="org-body">
              {st.view === "canvas" && (
                <>
                  <div className="org-canvas-wrap">
                    <form className="org-add" onSubmit={(e) => {
                      e.preventDefault();
                      const err = editor.addNodeByForm(addForm.title, addForm.dept);
                      setAddForm(err ? { ...addForm, error: err } : { title: "", dept: "", error: "" });
                    }}>
                      <input placeholder={t("org.roleTitle")} value={addForm.title} onChange={(e) => setAddForm({ ...addForm, title: e.target.value })} />
                      <input placeholder={t("org.department")} value={addForm.dept} onChange={(e) => setAddForm({ ...addForm, dept: e.target.value })} />
                      <button type="submit" className="btn btn-small">
                        <Plus size={14} /> {t("org.addNode")}
                      </button>
                      {addForm.error && <span className="field-error">{addForm.error}</span>}
                    </form>
                    <Suspense fallback={<div className="muted">…</div>}>
                      <OrgCanvas editor={editor} org={org} selectedId={sel?.id ?? null} locked={running}
                        flashes={live?.flashes.flashes ?? new Map()} counters={live?.flashes.counters ?? new Map()}
                        perNode={perNode} anomalies={anomalies} canPaste={!!st.clipboard} />
                    </Suspense>
                    {liveOn && (
                      <div className="org-live-strip">
                        <Feed feed={liveState.feed} />
                        {!selNode && <Blackboard api={api} orgId={org.id} tick={liveState.blackboardTick} error={p.notify.error} />}
                        <div className="org-live-actions">
                          <button type="button" className="btn btn-small" onClick={() => void api.triggerHeartbeat(org.id).catch(() => {})}>{t("org.liveUi.heartbeat")}</button>
                          <button type="button" className="btn btn-small" onClick={() => void api.triggerStandup(org.id).catch(() => {})}>{t("org.liveUi.standup")}</button>
                        </div>
                      </div>
                    )}
                  </div>
                  {selNode ? (
                    <NodePanel orgId={org.id} node={selNode} api={api} live={liveOn} liveData={liveState.node} choices={choices}
                      patch={(x) => editor.patchNode(selNode.id, x)} commit={() => editor.scheduleSave()}
                      talk={() => setConsoleFor({ node: selNode.id })} error={p.notify.error} />
                  ) : selEdge ? (
                    <EdgePanel edge={selEdge} patch={(x) => editor.patchEdge(selEdge.id, x)} commit={() => editor.scheduleSave()} />
                  ) : (
                    <OrgSettings org={org} patch={(x) => editor.patchOrg(x)} commit={() => editor.scheduleSave()} confirm={p.confirm} />
                  )}
                </>
              )}
              {st.view === "projects" && <ProjectsView api={api} orgId={org.id} nodes={org.nodes} confirm={p.confirm} error={p.notify.error} />}
              {st.view === "dashboard" && (
                <DashboardPoller api={api} orgId={org.id} nameOf={nodeNamer(org.nodes)} onSelectNode={(id) => (setView("canvas"), editor.select({ kind: "node", id }))} />
              )}
              {inboxOpen && liveOn && <Inbox api={api} orgId={org.id} onClose={() => setInboxOpen(false)} />}
            </div>
            {consoleFor ? (
              <CommandConsole api={api} scope={p.apiBase} orgId={org.id} nodeId={consoleFor.node} onClose={() => setConsoleFor(null)}
                onOrgEvent={(fn) => hub?.listen(fn) ?? (() => {})} />
            ) : (
              <button type="button" className="org-console-fab btn btn-primary" onClick={() => setConsoleFor({ node: null })}>
                <MessagesSquare size={16} /> {t("org.consoleUi.open")}
              </button>
            )}
          </section>
        )}
      </div>
      </AvatarBase.Provider>
    </ServiceGate>
  );
}

function noSub() {
  return () => {};
}

/** The dashboard polls the statistics every 8 s by itself, live mode or not. */
function DashboardPoller(p: { api: OrgApi; orgId: string; nameOf(id: string): string; onSelectNode(id: string): void }) {
  const [stats, setStats] = useState<Record<string, unknown> | null>(null);
  useEffect(() => {
    let gone = false;
    const load = () => p.api.stats(p.orgId).then((s) => !gone && s && setStats(s as Record<string, unknown>), () => {});
    void load();
    const stopPolling = startPolling(load, 8000);
    return () => {
      gone = true;
      stopPolling();
    };
  }, [p.orgId]);
  return <Dashboard stats={stats} onSelectNode={p.onSelectNode} nameOf={p.nameOf} />;
}

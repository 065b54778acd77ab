// The MCP servers view.
import { useCallback, useEffect, useMemo, useState, type Dispatch, type SetStateAction } from "react";
import { ChevronDown, ChevronRight, Loader2, Plug, Plus, RefreshCw, Trash2, Unplug } from "lucide-react";
import { useT } from "../../i18n";
import { askConfirm, toastError, toastSuccess } from "../../platform";
import { backendClient } from "../../service/viewBackend";
import { Modal, ViewFrame } from "../../ui/ViewFrame";
import { ListState, useReadState } from "../../ui/ReadFailed";
import type { FetchLike } from "../../service/viewClient";
import {
  EMPTY_FORM, addServer, oneAtATime, connectServer, deleteServer, disconnectServer, loadInstructions, loadServers, toolCount,
  urlPlaceholder, type McpServer, type Outcome, type ServerForm, type Transport,
} from "./mcp";
import "./mcp.css";
import { currentStamp, isStale, type ConnectionStamp } from "../../service/backend/connection";
import { savingUnder } from "../../service/viewClient";

export interface McpViewProps {
  serviceRunning: boolean;
  apiBaseUrl: string;
  onStartService?: () => void;
  fetchImpl?: FetchLike;
}

const show = (o: Outcome) => (o.ok ? toastSuccess(o.text) : toastError(o.text));

export function McpView(p: McpViewProps) {
  const t = useT();
  const reader = useMemo(() => backendClient(p.apiBaseUrl, p.fetchImpl), [p.apiBaseUrl, p.fetchImpl]);
  // Changes go only to the connection the list was read under.
  const [readUnder, setReadUnder] = useState<ConnectionStamp | null>(null);
  const client = useMemo(() => savingUnder(reader, readUnder), [reader, readUnder]);
  const [servers, setServers] = useState<McpServer[]>([]);
  const [enabled, setEnabled] = useState(true);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [instr, setInstr] = useState<Record<string, string>>({});
  const [form, setForm] = useState<ServerForm | null>(null);
  const { state: readState, done: readDone, failed: readFailed } = useReadState();

  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const stamp = currentStamp();
      const r = await loadServers(reader);
      setReadUnder(stamp);
      setServers(r.servers);
      setEnabled(r.enabled);
      readDone();
    } catch (e) {
      if (readFailed(e)) toastError(e);
    } finally {
      setLoading(false);
    }
  }, [reader, readDone, readFailed]);
  useEffect(() => {
    if (p.serviceRunning) void reload();
  }, [p.serviceRunning, reload]);

  const act = async (name: string, fn: () => Promise<Outcome>) => {
    setBusy(name);
    let o: Outcome;
    try {
      o = await fn();
    } catch (e) {
      if (!isStale(e)) toastError(e);
      return;
    } finally {
      setBusy(null);
    }
    show(o);
    if (o.ok) void reload();
  };
  const toggleOpen = (s: McpServer) => {
    const next = !open[s.name];
    setOpen({ ...open, [s.name]: next });
    if (next && s.has_instructions && !(s.name in instr))
      void loadInstructions(client, s.name).then((v) => v !== null && setInstr((m) => ({ ...m, [s.name]: v })));
  };
  const remove = (s: McpServer) =>
    askConfirm(t("mcp.confirmDelete", { name: s.name }), () => void act(s.name, () => deleteServer(client, s.name)));
  const [adding, setAdding] = useState(false);
  // A second submit while the add is on its way sends nothing.
  const add = useMemo(() => oneAtATime((f: ServerForm) => addServer(client, f)), [client]);
  const submit = async () => {
    if (!form || add.busy) return;
    setAdding(true);
    let o: Awaited<ReturnType<typeof add>>;
    try {
      o = await add(form);
    } catch (e) {
      if (!isStale(e)) toastError(e);
      return;
    } finally {
      setAdding(false);
    }
    if (!o) return;
    show(o);
    if (o.added) {
      setForm(null);
      void reload();
    }
  };

  return (
    <ViewFrame title={t("mcp.title")} serviceRunning={p.serviceRunning} onStartService={p.onStartService} className="mcp-view"
      badges={!enabled && <span className="vf-badge warn">{t("mcp.disabledBadge")}</span>}
      actions={
        <>
          <button type="button" className="btn" onClick={() => void reload()} disabled={loading} data-action="mcp-refresh">
            <RefreshCw size={14} className={loading ? "vf-spin" : ""} /> {t("mcp.refresh")}
          </button>
          <button type="button" className="btn primary" onClick={() => setForm({ ...EMPTY_FORM })} data-action="mcp-add">
            <Plus size={14} /> {t("mcp.add")}
          </button>
        </>
      }>
      <ListState state={readState} count={servers.length} empty={t("mcp.empty")} onRetry={() => void reload()} />
      <div className="vf-list">
        {servers.map((s) => (
          <div key={s.name} className="vf-card mcp-card" data-server={s.name}>
            <div className="row">
              <button type="button" className="link" onClick={() => toggleOpen(s)} aria-expanded={!!open[s.name]}>
                {open[s.name] ? <ChevronDown size={16} /> : <ChevronRight size={16} />}
              </button>
              <strong>{s.name}</strong>
              <span className={`vf-badge ${s.connected ? "ok" : "gray"}`}>{t(s.connected ? "mcp.connected" : "mcp.notConnected")}</span>
              <span className="vf-badge">{s.source === "workspace" ? t("mcp.sourceWorkspace") : t("mcp.sourceBuiltin")}</span>
              <span className="vf-badge gray">{s.transport ?? "stdio"}</span>
              <span className="muted">{t("mcp.toolCount", { count: toolCount(s) })}</span>
              <span className="grow" />
              {busy === s.name && <Loader2 size={16} className="vf-spin" />}
              {s.connected ? (
                <button type="button" className="btn" disabled={busy !== null} onClick={() => void act(s.name, () => disconnectServer(client, s.name))}>
                  <Unplug size={14} /> {t("mcp.disconnect")}
                </button>
              ) : (
                <button type="button" className="btn" data-action="connect" disabled={busy !== null} onClick={() => void act(s.name, () => connectServer(client, s.name))}>
                  <Plug size={14} /> {t("mcp.connect")}
                </button>
              )}
              {s.removable && (
                <button type="button" className="btn" data-action="delete" disabled={busy !== null} onClick={() => remove(s)} title={t("mcp.delete")}>
                  <Trash2 size={14} />
                </button>
              )}
            </div>
            {s.description && <div className="muted mcp-desc">{s.description}</div>}
            {open[s.name] && (
              <div className="mcp-detail">
                {s.connected ? (
                  <ul className="mcp-tools">
                    {(s.tools ?? []).map((tool) => (
                      <li key={tool.name}><code>{tool.name}</code> <span className="muted">{tool.description}</span></li>
                    ))}
                  </ul>
                ) : (
                  <p className="muted">{t("mcp.connectToSeeTools")}</p>
                )}
                {s.has_instructions && (
                  <div className="mcp-instr">
                    <strong>{t("mcp.instructions")}</strong>
                    <pre>{s.name in instr ? instr[s.name] || t("mcp.noInstructions") : "…"}</pre>
                  </div>
                )}
              </div>
            )}
          </div>
        ))}
      </div>
      {form && <AddDialog form={form} setForm={setForm} busy={adding} onSubmit={() => void submit()} />}
    </ViewFrame>
  );
}

function AddDialog({ form, setForm, busy, onSubmit }: { form: ServerForm; setForm: Dispatch<SetStateAction<ServerForm | null>>; busy: boolean; onSubmit: () => void }) {
  const t = useT();
  const set = (patch: Partial<ServerForm>) => setForm((prev) => prev && { ...prev, ...patch });
  const stdio = form.transport === "stdio";
  return (
    <Modal title={t("mcp.add")} onClose={() => setForm(null)}
      footer={
        <>
          <button type="button" className="btn" onClick={() => setForm(null)}>{t("mcp.form.cancel")}</button>
          <button type="button" className="btn primary" data-action="mcp-submit" disabled={busy} onClick={onSubmit}>{t("mcp.form.submit")}</button>
        </>
      }>
      <div className="vf-form">
        <label htmlFor="mcp-name">{t("mcp.form.name")}</label>
        <input id="mcp-name" value={form.name} onChange={(e) => set({ name: e.target.value })} />
        <label htmlFor="mcp-transport">{t("mcp.form.transport")}</label>
        <select id="mcp-transport" value={form.transport} onChange={(e) => set({ transport: e.target.value as Transport })}>
          <option value="stdio">stdio</option>
          <option value="streamable_http">HTTP</option>
          <option value="sse">SSE</option>
        </select>
        {stdio ? (
          <>
            <label htmlFor="mcp-command">{t("mcp.form.command")}</label>
            <input id="mcp-command" value={form.command} placeholder="npx" onChange={(e) => set({ command: e.target.value })} />
            <label htmlFor="mcp-args">{t("mcp.form.args")}</label>
            <textarea id="mcp-args" value={form.args} placeholder={t("mcp.form.argsHint")} onChange={(e) => set({ args: e.target.value })} />
            <label htmlFor="mcp-env">{t("mcp.form.env")}</label>
            <textarea id="mcp-env" value={form.env} placeholder={t("mcp.form.envHint")} onChange={(e) => set({ env: e.target.value })} />
          </>
        ) : (
          <>
            <label htmlFor="mcp-url">{t("mcp.form.url")}</label>
            <input id="mcp-url" value={form.url} placeholder={urlPlaceholder(form.transport)} onChange={(e) => set({ url: e.target.value })} />
          </>
        )}
        <label htmlFor="mcp-desc">{t("mcp.form.description")}</label>
        <input id="mcp-desc" value={form.description} onChange={(e) => set({ description: e.target.value })} />
        <span />
        <label className="switch-row">
          <input type="checkbox" checked={form.auto_connect} onChange={(e) => set({ auto_connect: e.target.checked })} />
          {t("mcp.form.autoConnect")}
        </label>
      </div>
    </Modal>
  );
}

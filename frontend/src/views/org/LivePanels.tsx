// Live mode panels: activity feed, blackboard and inbox.
import { useEffect, useState } from "react";
import { Check, Trash2, X } from "lucide-react";
import { t, type TextKey, valueText } from "../../i18n";
import { OrgApi } from "./api";
import { FeedEntry, timeOf } from "./live";
import { formatRelativeTime } from "../../ui/format";
import { startPolling } from "../../service/poll";
import { rowButton } from "../../ui/rowButton";
import { ListState, useReadState } from "../../ui/ReadFailed";
import { isStale } from "../../service/backend/connection";
import { toastError } from "../../platform/notify";

function timeText(ms: number): string {
  try {
    return new Date(ms).toLocaleTimeString();
  } catch {
    return "";
  }
}

function feedLine(f: FeedEntry): string {
  const d = f.data;
  const who = String(d.node_id ?? d.from_node ?? d.accepted_by ?? d.rejected_by ?? "");
  const to = d.to_node ? ` → ${String(d.to_node)}` : "";
  const extra = d.status ? ` (${String(d.status)})` : d.task ? `: ${String(d.task)}` : "";
  return `${who}${to}${extra}`;
}

export function Feed({ feed }: { feed: FeedEntry[] }) {
  return (
    <section className="org-feed" aria-label={t("org.liveUi.feed")}>
      <h4>{t("org.liveUi.feed")}</h4>
      {feed.length === 0 ? (
        <div className="muted">{t("org.liveUi.noFeed")}</div>
      ) : (
        <ul>
          {feed.map((f) => (
            <li key={f.id} data-event={f.event}>
              <time>{timeText(f.time)}</time> <code>{f.event.replace(/^org:/, "")}</code> {feedLine(f)}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

interface MemoryEntry {
  id: string;
  content: string;
  memory_type: string;
  scope: string;
  source_node?: string;
  tags?: string[];
  created_at?: number | string;
}

export function Blackboard({ api, orgId, tick, error = (text) => void toastError(text) }: { api: OrgApi; orgId: string; tick: number; error?: (text: string) => void }) {
  const [scope, setScope] = useState("");
  const [entries, setEntries] = useState<MemoryEntry[]>([]);
  const read = useReadState();
  const load = () =>
    api
      .memory(orgId, scope)
      .then((r) => {
        if (!Array.isArray(r)) return;
        setEntries(r as MemoryEntry[]);
        read.done();
      })
      .catch((e) => void read.failed(e));
  // An entry leaves only once the backend deleted it; a refusal says it was not deleted.
  const remove = (id: string) =>
    void api.deleteMemory(orgId, id).then(load, (e) => {
      if (!isStale(e)) error(t("views.notDeleted", { error: e instanceof Error ? e.message : String(e) }));
    });
  useEffect(() => {
    void load();
  }, [orgId, scope, tick]);
  return (
    <section className="org-board">
      <h4>{t("org.liveUi.blackboard")}</h4>
      <select value={scope} onChange={(e) => setScope(e.target.value)} aria-label={t("org.liveUi.blackboard")}>
        <option value="">{t("org.liveUi.scopeAll")}</option>
        {(["org", "department", "node"] as const).map((s) => (
          <option key={s} value={s}>
            {t(`org.liveUi.scope.${s}` as TextKey)}
          </option>
        ))}
      </select>
      <ListState state={read.state} count={entries.length} empty={null} onRetry={() => void load()} />
      <ul>
        {entries.map((e) => (
          <li key={e.id}>
            <span className="org-tag">{valueText("org.liveUi.memoryTypes", e.memory_type)}</span> {e.content}
            <small className="muted">
              {" "}
              {valueText("org.liveUi.scope", e.scope)} {e.source_node ?? ""} {(e.tags ?? []).join(", ")}
            </small>
            {timeOf(e) > 0 && (
              <time className="muted" dateTime={new Date(timeOf(e)).toISOString()}>
                {" "}
                {formatRelativeTime(timeOf(e))}
              </time>
            )}
            <button type="button" className="icon-btn" aria-label={t("org.delete")} onClick={() => remove(e.id)}>
              <Trash2 size={14} />
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

interface InboxMessage {
  id: string;
  title: string;
  body: string;
  status: string;
  requires_approval: boolean;
  acted_result: string | null;
}

export function Inbox({ api, orgId, onClose }: { api: OrgApi; orgId: string; onClose(): void }) {
  const [filter, setFilter] = useState<"all" | "unread" | "approval">("all");
  const [msgs, setMsgs] = useState<InboxMessage[]>([]);
  const read = useReadState();
  const load = () =>
    api
      .inbox(orgId, filter)
      .then((r) => {
        const m = (r as { messages?: InboxMessage[] })?.messages;
        if (!Array.isArray(m)) return;
        setMsgs(m);
        read.done();
      })
      .catch((e) => void read.failed(e));
  useEffect(() => {
    void load();
    return startPolling(load, 10000);
  }, [orgId, filter]);
  const act = (p: Promise<unknown>) => void p.then(load, load);
  return (
    <aside className="org-inbox" style={{ width: 380 }}>
      <header>
        <h4>{t("org.liveUi.inbox")}</h4>
        <button type="button" className="icon-btn" aria-label={t("common.close")} onClick={onClose}>
          <X size={16} />
        </button>
      </header>
      <div className="org-tabs">
        {(["all", "unread", "approval"] as const).map((f) => (
          <button key={f} type="button" className={filter === f ? "active" : ""} onClick={() => setFilter(f)}>
            {t(f === "all" ? "org.liveUi.inboxAll" : f === "unread" ? "org.liveUi.inboxUnread" : "org.liveUi.inboxApproval")}
          </button>
        ))}
        <button type="button" onClick={() => act(api.inboxReadAll(orgId))}>
          {t("org.liveUi.readAll")}
        </button>
      </div>
      <ListState state={read.state} count={msgs.length} empty={null} onRetry={() => void load()} />
      <ul>
        {msgs.map((m) => (
          <li key={m.id} className={m.status === "unread" ? "unread" : ""} {...(m.status === "unread" ? rowButton(() => act(api.inboxRead(orgId, m.id))) : {})}>
            <strong>{m.title}</strong>
            <p>{m.body}</p>
            {m.requires_approval &&
              (m.acted_result ? (
                <span className="org-tag">{t(m.acted_result === "approve" ? "org.liveUi.approved" : "org.liveUi.rejected")}</span>
              ) : (
                <span className="org-actions">
                  <button type="button" className="btn btn-primary btn-small" onClick={(e) => (e.stopPropagation(), act(api.inboxResolve(orgId, m.id, "approve")))}>
                    <Check size={14} /> {t("org.liveUi.approve")}
                  </button>
                  <button type="button" className="btn btn-small" onClick={(e) => (e.stopPropagation(), act(api.inboxResolve(orgId, m.id, "reject")))}>
                    <X size={14} /> {t("org.liveUi.reject")}
                  </button>
                </span>
              ))}
          </li>
        ))}
      </ul>
    </aside>
  );
}

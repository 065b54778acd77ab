// The conversation list: search, new, pin, rename and delete. A conversation being deleted
// stays listed until the server confirmed it, and one the server did not delete says so; a list
// the server could not give says so, with a retry, instead of looking empty.
import { MessageSquarePlus, Pencil, Pin, PinOff, RotateCw, Search, Trash2, X } from "lucide-react";
import { memo, useState } from "react";
import { useT } from "../../i18n";
import { visibleConversations } from "./conversations";
import { formatShortAgo } from "../../ui/format";
import { rowButton } from "../../ui/rowButton";
import type { Conversation } from "./types";
import { useNow } from "./useChat";

interface Props {
  conversations: Conversation[];
  activeId: string | null;
  streaming: Record<string, true>;
  deleting: Record<string, true>;
  deleteFailed: Record<string, string>;
  listLoading: boolean;
  listError: string | null;
  onOpen(id: string): void;
  onNew(): void;
  onPin(id: string): void;
  onRename(id: string, title: string): void;
  onDelete(c: Conversation): void;
  onDismissDeleteFailed(id: string): void;
  onRetryList(): void;
}

export const ConversationList = memo(function ConversationList(p: Props) {
  const t = useT();
  const now = useNow();
  const [search, setSearch] = useState("");
  const [editing, setEditing] = useState<{ id: string; title: string } | null>(null);
  const list = visibleConversations(p.conversations, search);
  return (
    <aside className="chat-convs" data-testid="chat-conversations">
      <div className="chat-convs-head">
        <button type="button" className="btn primary chat-new" onClick={p.onNew} data-testid="chat-new">
          <MessageSquarePlus size={16} /> {t("chat.newConversation")}
        </button>
        <label className="chat-search">
          <Search size={14} />
          <input value={search} placeholder={t("chat.search")} onChange={(e) => setSearch(e.target.value)} />
        </label>
      </div>
      {p.listError !== null && (
        <div className="chat-list-error" role="alert" data-testid="chat-list-error">
          <span>{t("chat.listFailed")}</span>
          <button type="button" className="btn" onClick={p.onRetryList} data-testid="chat-list-retry"><RotateCw size={14} /> {t("chat.retry")}</button>
          <details className="muted"><summary>{t("chat.details")}</summary>{p.listError}</details>
        </div>
      )}
      <div className="chat-conv-items">
        {list.length === 0 && p.listError === null && (
          <div className="muted chat-conv-empty">{t(p.listLoading ? "chat.listLoading" : "chat.noConversations")}</div>
        )}
        {list.map((c) => (
          <div key={c.id} className={`chat-conv${c.id === p.activeId ? " active" : ""}${p.deleting[c.id] ? " deleting" : ""}`} data-conv-id={c.id}
            {...rowButton(() => p.onOpen(c.id))}>
            {editing?.id === c.id ? (
              <form className="chat-conv-rename" onSubmit={(e) => {
                e.preventDefault();
                p.onRename(c.id, editing.title);
                setEditing(null);
              }} onClick={(e) => e.stopPropagation()}>
                <input autoFocus value={editing.title} onChange={(e) => setEditing({ id: c.id, title: e.target.value })}
                  onBlur={() => setEditing(null)} onKeyDown={(e) => e.key === "Escape" && setEditing(null)} />
              </form>
            ) : (
              <>
                <div className="chat-conv-line">
                  {c.pinned && <Pin size={12} className="muted" />}
                  <span className="chat-conv-title" title={c.title}>{c.title}</span>
                  {p.streaming[c.id] && <span className="chat-dot-live" />}
                  <span className="muted chat-conv-time">{formatShortAgo(c.timestamp, now)}</span>
                </div>
                <div className="muted chat-conv-last" title={c.lastMessage}>{c.lastMessage}</div>
                <div className="chat-conv-actions" onClick={(e) => e.stopPropagation()}>
                  <button type="button" title={t(c.pinned ? "chat.unpin" : "chat.pin")} onClick={() => p.onPin(c.id)}>
                    {c.pinned ? <PinOff size={14} /> : <Pin size={14} />}
                  </button>
                  <button type="button" title={t("chat.rename")} onClick={() => setEditing({ id: c.id, title: c.title })}>
                    <Pencil size={14} />
                  </button>
                  <button type="button" title={t(p.deleting[c.id] ? "chat.deleting" : "chat.delete")} disabled={!!p.deleting[c.id]}
                    onClick={() => p.onDelete(c)} data-testid="chat-delete">
                    <Trash2 size={14} />
                  </button>
                </div>
                {p.deleteFailed[c.id] !== undefined && (
                  <div className="chat-conv-error" role="alert" data-testid="chat-delete-failed" onClick={(e) => e.stopPropagation()}>
                    <span className="grow">{t("chat.deleteFailed", { error: p.deleteFailed[c.id] })}</span>
                    <button type="button" className="link" title={t("chat.dismissNote")} onClick={() => p.onDismissDeleteFailed(c.id)}><X size={12} /></button>
                  </div>
                )}
              </>
            )}
          </div>
        ))}
      </div>
    </aside>
  );
});

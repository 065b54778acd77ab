// The sessions of a channel, grouped by chat, with the per-session menu and the alias dialog.
import { useState } from "react";
import { BellOff, Bot, MoreHorizontal, Pencil, Tag, Trash2, Users } from "lucide-react";
import { useT } from "../../i18n";
import { askConfirm, errorText, toastError } from "../../platform";
import { EmptyNote, Modal } from "../../ui/ViewFrame";
import { ListState } from "../../ui/ReadFailed";
import type { ReadState } from "../../service/listRead";
import type { ViewClient } from "../../service/viewClient";
import { isStale } from "../../service/backend/connection";
import {
  botOff, deleteSession, groupSessions, saveAlias, sessionDisplayName, sessionSecondLine, setBot, toDate, withBotState, type Session,
} from "./imSessions";

export interface SessionListProps {
  client: ViewClient;
  channel: string | null;
  sessions: Session[];
  /** How the channel's sessions were read: a failed read is said, not shown as no sessions. */
  read: ReadState;
  setSessions: (f: (prev: Session[]) => Session[]) => void;
  open: Session | null;
  onOpen: (s: Session | null) => void;
  reload: () => Promise<unknown>;
}

const shortTime = (v: Session["lastActive"]) => {
  const d = toDate(v);
  if (!d) return "";
  const today = new Date().toDateString() === d.toDateString();
  const hm = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  return today ? hm : `${d.getMonth() + 1}/${d.getDate()} ${hm}`;
};

export function SessionList(p: SessionListProps) {
  const t = useT();
  const [menu, setMenu] = useState<string | null>(null);
  const [aliasFor, setAliasFor] = useState<Session | null>(null);

  const toggleBot = async (s: Session) => {
    const on = botOff(s);
    setMenu(null);
    p.setSessions((list) => withBotState(list, s.chatId, on));
    try {
      await setBot(p.client, s.channel, s.chatId ?? "", on);
      void p.reload();
    } catch {
      p.setSessions((list) => withBotState(list, s.chatId, !on));
    }
  };
  const remove = (s: Session) => {
    setMenu(null);
    askConfirm(`${t("im.deleteConfirm", { name: sessionDisplayName(s) })}\n${t("im.deleteHint")}`, () =>
      // The session leaves only once the server deleted it; a refusal keeps it (open, if it was) and says so.
      void deleteSession(p.client, s.sessionId).then(
        () => {
          if (p.open?.sessionId === s.sessionId) p.onOpen(null);
          void p.reload();
        },
        (e) => void (!isStale(e) && toastError(t("views.notDeleted", { error: errorText(e) }))),
      ),
    );
  };

  const row = (s: Session, indent: boolean) => (
    <div key={s.sessionId} className={`im-session${p.open?.sessionId === s.sessionId ? " active" : ""}${indent ? " indent" : ""}`} data-session={s.sessionId}>
      <button type="button" className="im-session-main" onClick={() => p.onOpen(s)}>
        <span className="row">
          <strong className="grow">{sessionDisplayName(s)}</strong>
          {s.alias && <Tag size={12} aria-label={t("im.aliasMark")} />}
          {botOff(s) && <span className="vf-badge gray"><BellOff size={10} /> {t("im.botOffBadge")}</span>}
          <span className="muted im-time">{shortTime(s.lastActive)}</span>
        </span>
        <span className="row muted im-second">
          <span className="grow">{sessionSecondLine(s)}</span>
          <span>{t("im.messages", { count: s.messageCount ?? 0 })}</span>
        </span>
      </button>
      <button type="button" className="link" title={t("im.menu")} data-action="session-menu" onClick={() => setMenu(menu === s.sessionId ? null : s.sessionId)}>
        <MoreHorizontal size={16} />
      </button>
      {menu === s.sessionId && (
        <div className="menu-pop im-menu" onMouseLeave={() => setMenu(null)}>
          <button type="button" className="menu-item" onClick={() => { setMenu(null); setAliasFor(s); }}><Pencil size={14} /> {t("im.rename")}</button>
          <button type="button" className="menu-item" onClick={() => void toggleBot(s)}><Bot size={14} /> {t(botOff(s) ? "im.botOn" : "im.botOff")}</button>
          <button type="button" className="menu-item" data-action="session-delete" onClick={() => remove(s)}><Trash2 size={14} /> {t("im.delete")}</button>
        </div>
      )}
    </div>
  );

  return (
    <div className="im-sessions">
      <div className="im-col-head">{t("im.sessions")}</div>
      {p.channel && <ListState state={p.read} count={p.sessions.length} empty={<EmptyNote text={t("im.noSessions")} />} onRetry={() => void p.reload()} />}
      {groupSessions(p.sessions).map((r) =>
        r.kind === "single" ? row(r.session, false) : (
          <div key={`g:${r.chatId}`} className="im-group">
            <div className="im-group-head"><Users size={12} /> {r.title}</div>
            {r.sessions.map((s) => row(s, true))}
          </div>
        ),
      )}
      {aliasFor && <AliasDialog session={aliasFor} client={p.client} onClose={() => setAliasFor(null)} onSaved={() => { setAliasFor(null); void p.reload(); }} />}
    </div>
  );
}

function AliasDialog(p: { session: Session; client: ViewClient; onClose: () => void; onSaved: () => void }) {
  const t = useT();
  const [alias, setAlias] = useState(p.session.alias ?? "");
  // A failed save says so and keeps the dialog with what was typed.
  const save = (value: string) =>
    void saveAlias(p.client, p.session.channel, p.session.chatId ?? "", value).then(p.onSaved, (e) => !isStale(e) && toastError(e));
  return (
    <Modal title={t("im.aliasTitle")} onClose={p.onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={() => save("")}>{t("im.aliasClear")}</button>
          <button type="button" className="btn" onClick={p.onClose}>{t("im.cancel")}</button>
          <button type="button" className="btn primary" onClick={() => save(alias)}>{t("im.save")}</button>
        </>
      }>
      <input value={alias} placeholder={t("im.aliasPlaceholder")} onChange={(e) => setAlias(e.target.value)} />
    </Modal>
  );
}

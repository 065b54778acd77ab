// Per-group reply policies of a channel.
import { useEffect, useState } from "react";
import { Loader2, Users } from "lucide-react";
import { useT } from "../../i18n";
import { EmptyNote } from "../../ui/ViewFrame";
import { ListState } from "../../ui/ReadFailed";
import type { ReadState } from "../../service/listRead";
import type { ViewClient } from "../../service/viewClient";
import { policyEntries, setPolicy, type PolicyEntry, type PolicyMode, type Session } from "./imSessions";

const MODES: PolicyMode[] = ["global", "mention_only", "always", "disabled"];

export function GroupPolicy(p: { client: ViewClient; channel: string | null; sessions: Session[]; read: ReadState; onRetry: () => void }) {
  const t = useT();
  const [entries, setEntries] = useState<PolicyEntry[]>([]);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  useEffect(() => setEntries(policyEntries(p.sessions)), [p.sessions]);

  const change = async (e: PolicyEntry, mode: PolicyMode) => {
    if (!p.channel) return;
    const before = e.mode;
    setEntries((list) => list.map((x) => (x.chatId === e.chatId ? { ...x, mode } : x)));
    setBusy((b) => new Set(b).add(e.chatId));
    try {
      await setPolicy(p.client, p.channel, e.chatId, mode);
    } catch {
      setEntries((list) => list.map((x) => (x.chatId === e.chatId ? { ...x, mode: before } : x)));
    }
    setTimeout(() => setBusy((b) => {
      const n = new Set(b);
      n.delete(e.chatId);
      return n;
    }), 800);
  };

  if (!p.channel) return <div className="im-policy"><EmptyNote text={t("im.policy.hint")} /></div>;
  return (
    <div className="im-policy">
      <p className="muted">{t("im.policy.hint")}</p>
      <ListState state={p.read} count={entries.length} empty={<EmptyNote text={t("im.policy.empty")} />} onRetry={p.onRetry} />
      {entries.map((e) => (
        <div key={e.chatId} className="vf-card row im-policy-row" data-group={e.chatId}>
          <Users size={14} />
          <span className="grow">{e.alias ? `${e.alias} (${e.name})` : e.name}</span>
          {busy.has(e.chatId) && <Loader2 size={14} className="vf-spin" />}
          <div className="im-seg" role="radiogroup">
            {MODES.map((m) => (
              <button key={m} type="button" role="radio" aria-checked={e.mode === m} className={e.mode === m ? "active" : ""}
                disabled={busy.has(e.chatId)} onClick={() => e.mode !== m && void change(e, m)}>
                {t(`im.policy.${m}`)}
              </button>
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}

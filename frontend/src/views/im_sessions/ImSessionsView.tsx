// The IM sessions view: channels, their sessions and messages, and per-group reply policies.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import { useT } from "../../i18n";
import { IS_DESKTOP, toastError } from "../../platform";
import { backendClient, onWsEvent } from "../../service/viewBackend";
import { EmptyNote, ViewFrame } from "../../ui/ViewFrame";
import { ListState, useReadState } from "../../ui/ReadFailed";
import { READ_PENDING } from "../../service/listRead";
import { usePolling } from "../../ui/usePolling";
import type { FetchLike } from "../../service/viewClient";
import { channelDisplayName, channelType, cutReason, loadChannels, loadSessions, type Channel, type Session } from "./imSessions";
import { LOGO, channelPicture } from "./pictures";
import { SessionList } from "./SessionList";
import { MessagePane } from "./MessagePane";
import { GroupPolicy } from "./GroupPolicy";
import "./imSessions.css";

export interface ImSessionsViewProps {
  serviceRunning: boolean;
  apiBaseUrl: string;
  onStartService?: () => void;
  fetchImpl?: FetchLike;
}

const LIST_POLL_MS = IS_DESKTOP ? 15_000 : 60_000;

export function ImSessionsView(p: ImSessionsViewProps) {
  const t = useT();
  const client = useMemo(() => backendClient(p.apiBaseUrl, p.fetchImpl), [p.apiBaseUrl, p.fetchImpl]);
  const [tab, setTab] = useState<"messages" | "policy">("messages");
  const [channels, setChannels] = useState<Channel[]>([]);
  const [channel, setChannel] = useState<string | null>(null);
  const [sessions, setSessions] = useState<Session[]>([]);
  const [open, setOpen] = useState<Session | null>(null);
  const [newMessages, setNewMessages] = useState(0);
  const channelRef = useRef(channel);
  channelRef.current = channel;
  // A failed read keeps the previous list in place and says it could not be read.
  const channelsRead = useReadState();
  const sessionsRead = useReadState();
  const { track: trackChannels } = channelsRead;
  const { done: sessionsDone, failed: sessionsFailed } = sessionsRead;

  const reloadChannels = useCallback(() => trackChannels(loadChannels(client), setChannels), [client, trackChannels]);
  const reloadSessions = useCallback(async () => {
    const ch = channelRef.current;
    if (!ch) return;
    try {
      const list = await loadSessions(client, ch);
      if (channelRef.current !== ch) return;
      setSessions(list);
      sessionsDone();
    } catch (e) {
      if (channelRef.current === ch) sessionsFailed(e);
    }
  }, [client, sessionsDone, sessionsFailed]);

  useEffect(() => {
    if (p.serviceRunning) void reloadChannels();
  }, [p.serviceRunning, reloadChannels]);
  usePolling(() => Promise.all([reloadChannels(), reloadSessions()]), LIST_POLL_MS, p.serviceRunning);
  useEffect(
    () =>
      onWsEvent((ev, data) => {
        const d = (data ?? {}) as { channel?: string; failed_reasons?: Record<string, string> };
        if (ev === "im:channel_status") {
          void reloadChannels();
          for (const [name, reason] of Object.entries(d.failed_reasons ?? {}))
            toastError(`${t("im.channelFailed", { name })}\n${cutReason(String(reason))}`);
        } else if (ev === "im:new_message") {
          if (!d.channel || d.channel === channelRef.current) {
            void reloadSessions();
            setNewMessages((n) => n + 1);
          }
        } else if (ev === "im:bot_config_changed") void reloadSessions();
      }),
    [reloadChannels, reloadSessions, t],
  );

  const chooseChannel = async (ch: string) => {
    setChannel(ch);
    channelRef.current = ch;
    setSessions([]);
    setOpen(null);
    sessionsRead.set(READ_PENDING);
    try {
      const list = await loadSessions(client, ch);
      if (channelRef.current !== ch) return;
      setSessions(list);
      sessionsDone();
      if (tab === "messages") setOpen(list[0] ?? null);
    } catch (e) {
      if (channelRef.current === ch) sessionsFailed(e);
    }
  };

  const channelList = (
    <div className="im-channels">
      <div className="im-col-head">{t("im.channels")}</div>
      {channels.map((c) => (
        <button key={c.channel} type="button" className={`im-channel${c.channel === channel ? " active" : ""}`} data-channel={c.channel}
          title={c.error || undefined} onClick={() => void chooseChannel(c.channel)}>
          <img src={channelPicture(c.channel_type || channelType(c.channel))} alt="" width={24} height={24} />
          <span className="grow">{channelDisplayName(c)}</span>
          <span className={`im-dot ${c.status === "online" ? "on" : "off"}`} title={t(c.status === "online" ? "im.online" : "im.offline")} />
          {c.sessionCount !== undefined && <span className="muted">{c.sessionCount}</span>}
        </button>
      ))}
    </div>
  );

  return (
    <ViewFrame title={t("im.title")} serviceRunning={p.serviceRunning} onStartService={p.onStartService} className="im-view"
      actions={
        <button type="button" className="btn" onClick={() => void Promise.all([reloadChannels(), reloadSessions()])}>
          <RefreshCw size={14} /> {t("im.refresh")}
        </button>
      }>
      <div className="vf-tabs">
        {(["messages", "policy"] as const).map((k) => (
          <button key={k} type="button" className={tab === k ? "active" : ""} data-tab={k} onClick={() => setTab(k)}>{t(`im.tabs.${k}`)}</button>
        ))}
      </div>
      <ListState state={channelsRead.state} count={channels.length} onRetry={() => void reloadChannels()}
        empty={
          <div className="im-empty">
            <img src={LOGO} alt="" width={56} height={56} />
            <EmptyNote text={t("im.noChannels")} />
          </div>
        } />
      {channels.length === 0 ? null : tab === "messages" ? (
        <div className="im-body">
          {channelList}
          <SessionList client={client} channel={channel} sessions={sessions} read={sessionsRead.state} setSessions={setSessions} open={open}
            onOpen={setOpen} reload={() => Promise.all([reloadSessions(), reloadChannels()])} />
          <MessagePane client={client} session={open} newMessages={newMessages} serviceRunning={p.serviceRunning} />
        </div>
      ) : (
        <div className="im-body policy">
          {channelList}
          <GroupPolicy client={client} channel={channel} sessions={sessions} read={sessionsRead.state} onRetry={() => void reloadSessions()} />
        </div>
      )}
    </ViewFrame>
  );
}

// The chat screen: conversation list, messages and composer. While the
// service is not running the messages give way to the "service down" state,
// but the composer stays mounted (sending is off), so that a short flicker of
// the service state loses no typed text and no attachment. While the session
// of the connection ended (its login screen over the page) the chat shows as
// the user left it, with sending off until the login.
import { Bubbles, PanelLeftClose, PanelLeftOpen, Rows3 } from "lucide-react";
import { useEffect, useMemo } from "react";
import { useT } from "../../i18n";
import { askConfirm } from "../../platform";
import { ServiceDown } from "../../ui";
import type { ArtifactEnv } from "./Artifacts";
import { Composer } from "./Composer";
import type { ChatController, ChatSnapshot } from "./controller";
import { ConversationList } from "./ConversationList";
import type { ItemActions } from "./MessageItem";
import { loadMarkdown } from "./Markdown";
import { MessageList } from "./MessageList";
import { ContextGauge, PlanBar, RecentStrip, SubAgentPanel, activePlan } from "./Panels";
import type { AgentProfile, Conversation, Endpoint, Org } from "./types";

export interface ChatScreenProps {
  ctl: ChatController;
  snap: ChatSnapshot;
  profiles: AgentProfile[];
  orgs: Org[];
  endpoints: Endpoint[];
  serviceRunning: boolean;
  /** The session of the connection ended: the service runs, the chat waits for the login. */
  sessionEnded?: boolean;
  apiBaseUrl: string;
  multiAgentEnabled: boolean;
  localDesktop: boolean;
  dataRoot: string;
}

export function ChatScreen({ ctl, snap, profiles, orgs, endpoints, serviceRunning, sessionEnded = false, ...p }: ChatScreenProps) {
  const t = useT();
  const id = snap.activeId;
  const streaming = !!(id && snap.streaming[id]);
  const busy = !!(id && snap.busy[id]);
  const plan = activePlan(snap.messages);
  // The Markdown renderer loads while the view is idle, not when the first answer arrives.
  useEffect(() => {
    const h = window.setTimeout(() => void loadMarkdown(), 500);
    return () => window.clearTimeout(h);
  }, []);

  const env: ArtifactEnv = useMemo(
    () => ({ apiBaseUrl: p.apiBaseUrl, localDesktop: p.localDesktop, dataRoot: p.dataRoot, askConfirm }),
    [p.apiBaseUrl, p.localDesktop, p.dataRoot],
  );
  const actions: ItemActions = useMemo(() => ({
    toggleGroup: (msgId, i) => ctl.updateMessage(msgId, (m) => ({
      ...m, thinkingChain: m.thinkingChain?.map((g, j) => (j === i ? { ...g, collapsed: !g.collapsed } : g)),
    })),
    expandAll: (msgId) => ctl.updateMessage(msgId, (m) => ({ ...m, thinkingChain: m.thinkingChain?.map((g) => ({ ...g, collapsed: false })) })),
    skip: () => ctl.skip(),
    answer: (msgId, a) => ctl.answerQuestion(msgId, a),
  }), [ctl]);

  const listActions = useMemo(() => ({
    onOpen: (cid: string) => ctl.open(cid),
    onNew: () => ctl.newConversation(),
    onPin: (cid: string) => ctl.togglePin(cid),
    onRename: (cid: string, title: string) => ctl.rename(cid, title),
    onDelete: (c: Conversation) => askConfirm(t("chat.confirmDeleteConversation", { title: c.title }), () => ctl.deleteConversation(c.id)),
    onDismissDeleteFailed: (cid: string) => ctl.dismissDeleteFailed(cid),
    onRetryList: () => ctl.reloadSessions(),
  }), [ctl, t]);

  const down = !serviceRunning && !sessionEnded;
  const sendingOff = down ? "down" : serviceRunning ? null : "session";
  // One tree whatever the service state: each part keeps its place, so the
  // composer is never mounted anew.
  return (
    <div className={`chat${down ? " chat-down" : ""}`} data-testid={down ? "chat-down" : serviceRunning ? "chat-view" : "chat-session-ended"}>
      {!down && snap.sidebarPinned && (
        <ConversationList conversations={snap.conversations} activeId={id} streaming={snap.streaming} deleting={snap.deleting}
          deleteFailed={snap.deleteFailed} listLoading={snap.listLoading} listError={snap.listError} {...listActions} />
      )}
      <section className="chat-main">
        {down ? <ServiceDown title={t("chat.title")} /> : (
          <header className="chat-head">
            <button type="button" className="btn" title={t(snap.sidebarPinned ? "chat.hideList" : "chat.showList")}
              onClick={() => ctl.setSidebarPinned(!snap.sidebarPinned)}>
              {snap.sidebarPinned ? <PanelLeftClose size={14} /> : <PanelLeftOpen size={14} />}
            </button>
            {p.multiAgentEnabled && (
              <RecentStrip conversations={snap.conversations} profiles={profiles} streaming={snap.streaming} activeId={id} onOpen={(cid) => ctl.open(cid)} />
            )}
            <span className="grow" />
            <ContextGauge used={snap.context.used} limit={snap.context.limit} />
            <label className="chat-toggle">
              <input type="checkbox" checked={snap.showChain} onChange={(e) => ctl.setShowChain(e.target.checked)} /> {t("chat.showChain")}
            </label>
            <button type="button" className="btn" title={t(snap.displayMode === "flat" ? "chat.displayBubble" : "chat.displayFlat")}
              onClick={() => ctl.setDisplayMode(snap.displayMode === "flat" ? "bubble" : "flat")}>
              {snap.displayMode === "flat" ? <Bubbles size={14} /> : <Rows3 size={14} />}
            </button>
          </header>
        )}
        {!down && busy && (
          <div className="chat-busy" data-testid="chat-busy">
            {t("chat.busyOnOtherDevice")}
            <button type="button" className="btn" onClick={() => ctl.newConversation()}>{t("chat.startNewConversation")}</button>
          </div>
        )}
        {!down && (snap.messages.length === 0 ? (
          <div className="chat-empty muted">{t("chat.emptyHint")}</div>
        ) : (
          <MessageList key={id ?? ""} convId={id} messages={snap.messages} streaming={streaming} mode={snap.displayMode} showChain={snap.showChain}
            canAnswer={!streaming && !busy} env={env} actions={actions} sendSeq={snap.sendSeq} />
        ))}
        {!down && plan && <PlanBar plan={plan} />}
        {!down && <SubAgentPanel agents={snap.subAgents} tasks={snap.subTasks} profiles={profiles} />}
        <Composer ctl={ctl} snap={snap} endpoints={endpoints} profiles={profiles} orgs={orgs} multiAgent={p.multiAgentEnabled}
          apiBaseUrl={p.apiBaseUrl} sendingOff={sendingOff} />
      </section>
    </div>
  );
}

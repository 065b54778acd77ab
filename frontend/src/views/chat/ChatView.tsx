// The chat view: conversation list, messages and composer. It stays mounted
// while hidden so that answers keep streaming.
import { Bubbles, PanelLeftClose, PanelLeftOpen, Rows3 } from "lucide-react";
import { useEffect, useMemo } from "react";
import { useT } from "../../i18n";
import { askConfirm } from "../../platform";
import { ServiceDown } from "../../ui";
import type { ArtifactEnv } from "./Artifacts";
import { Composer } from "./Composer";
import { ConversationList } from "./ConversationList";
import type { ItemActions } from "./MessageItem";
import { loadMarkdown } from "./Markdown";
import { MessageList } from "./MessageList";
import { ContextGauge, PlanBar, RecentStrip, SubAgentPanel, activePlan } from "./Panels";
import type { EndpointHealth, EndpointSummary } from "../../service/store";
import type { Conversation, Endpoint } from "./types";
import { useChat } from "./useChat";
import "./chat.css";

export interface ChatViewProps {
  serviceRunning: boolean;
  endpointSummary: EndpointSummary[];
  endpointHealth: Record<string, EndpointHealth>;
  apiBaseUrl: string;
  visible: boolean;
  multiAgentEnabled: boolean;
  /** Desktop local mode: local artifact files may show through the asset protocol. */
  localDesktop: boolean;
  dataRoot: string;
}

export function ChatView(p: ChatViewProps) {
  const t = useT();
  const endpoints: Endpoint[] = useMemo(
    () => p.endpointSummary.filter((e) => e.enabled !== false).map((e) => ({ name: e.name, model: e.model, health: { status: p.endpointHealth[e.name]?.status } })),
    [p.endpointSummary, p.endpointHealth],
  );
  const { ctl, snap, profiles, orgs } = useChat({ ...p, endpoints });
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
  }), [ctl, t]);

  if (!p.serviceRunning) {
    return <ServiceDown title={t("chat.title")} />;
  }
  return (
    <div className="chat" data-testid="chat-view">
      {snap.sidebarPinned && <ConversationList conversations={snap.conversations} activeId={id} streaming={snap.streaming} {...listActions} />}
      <section className="chat-main">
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
        {busy && (
          <div className="chat-busy" data-testid="chat-busy">
            {t("chat.busyOnOtherDevice")}
            <button type="button" className="btn" onClick={() => ctl.newConversation()}>{t("chat.startNewConversation")}</button>
          </div>
        )}
        {snap.messages.length === 0 ? (
          <div className="chat-empty muted">{t("chat.emptyHint")}</div>
        ) : (
          <MessageList key={id ?? ""} convId={id} messages={snap.messages} streaming={streaming} mode={snap.displayMode} showChain={snap.showChain}
            canAnswer={!streaming && !busy} env={env} actions={actions} />
        )}
        {plan && <PlanBar plan={plan} />}
        <SubAgentPanel agents={snap.subAgents} tasks={snap.subTasks} profiles={profiles} />
        <Composer ctl={ctl} snap={snap} endpoints={endpoints} profiles={profiles} orgs={orgs} multiAgent={p.multiAgentEnabled} apiBaseUrl={p.apiBaseUrl} />
      </section>
    </div>
  );
}

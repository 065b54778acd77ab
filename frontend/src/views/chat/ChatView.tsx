// The chat view: the controller bound to the page (useChat) and its screen.
// It stays mounted while hidden so that answers keep streaming.
import { useMemo } from "react";
import { ChatScreen } from "./ChatScreen";
import type { EndpointHealth, EndpointSummary } from "../../service/store";
import type { Endpoint } from "./types";
import { useChat } from "./useChat";
import "./chat.css";

export interface ChatViewProps {
  serviceRunning: boolean;
  /** The session of the connection ended (its login screen is up): the chat waits, as the user left it. */
  sessionEnded?: boolean;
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
  const endpoints: Endpoint[] = useMemo(
    () => p.endpointSummary.filter((e) => e.enabled !== false).map((e) => ({ name: e.name, model: e.model, health: { status: p.endpointHealth[e.name]?.status } })),
    [p.endpointSummary, p.endpointHealth],
  );
  const { ctl, snap, profiles, orgs } = useChat({ ...p, endpoints });
  return (
    <ChatScreen ctl={ctl} snap={snap} profiles={profiles} orgs={orgs} endpoints={endpoints} serviceRunning={p.serviceRunning} sessionEnded={p.sessionEnded}
      apiBaseUrl={p.apiBaseUrl} multiAgentEnabled={p.multiAgentEnabled} localDesktop={p.localDesktop} dataRoot={p.dataRoot} />
  );
}

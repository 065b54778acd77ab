// The chat view's place in the app root: the view's code loads when it is
// first shown, and from then on it stays mounted so that answers keep streaming.
// While the session of the connection ended the chat's work pauses (no polls, no
// sends; the composer keeps its text) and it shows as the user left it under the
// login screen, never as a service that is not running; after the login it reads
// its conversations again.
import { lazy, Suspense, useState } from "react";
import { IS_DESKTOP } from "../../platform";
import { useConnection, useConnectionRecord, useStoreValue } from "../../service/hooks";

const ChatView = lazy(() => import("./ChatView").then((m) => ({ default: m.ChatView })));

export function ChatSlot({ visible }: { visible: boolean }) {
  const [seen, setSeen] = useState(visible);
  const conn = useConnection();
  const sessionEnded = useConnectionRecord().sessionEnded;
  const endpointSummary = useStoreValue((s) => s.endpointSummary);
  const endpointHealth = useStoreValue((s) => s.endpointHealth);
  const multiAgentEnabled = useStoreValue((s) => s.multiAgentEnabled);
  const dataRoot = useStoreValue((s) => s.platformInfo?.brivokRootDir ?? "");
  if (visible && !seen) setSeen(true);
  if (!seen) return null;
  return (
    <Suspense fallback={null}>
      <ChatView serviceRunning={conn.shouldUseHttpApi && !sessionEnded} sessionEnded={conn.shouldUseHttpApi && sessionEnded} endpointSummary={endpointSummary} endpointHealth={endpointHealth}
        apiBaseUrl={conn.httpApiBase} visible={visible} multiAgentEnabled={multiAgentEnabled}
        localDesktop={IS_DESKTOP && conn.dataMode === "local"} dataRoot={dataRoot} />
    </Suspense>
  );
}

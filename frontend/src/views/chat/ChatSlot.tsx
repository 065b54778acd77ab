// The chat view's place in the app root: the view's code loads when it is
// first shown, and from then on it stays mounted so that answers keep streaming.
import { lazy, Suspense, useState } from "react";
import type { ChatViewProps } from "./ChatView";

const ChatView = lazy(() => import("./ChatView").then((m) => ({ default: m.ChatView })));

export function ChatSlot(p: ChatViewProps) {
  const [seen, setSeen] = useState(p.visible);
  if (p.visible && !seen) setSeen(true);
  if (!seen) return null;
  return (
    <Suspense fallback={null}>
      <ChatView {...p} />
    </Suspense>
  );
}

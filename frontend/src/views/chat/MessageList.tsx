// The message list renders only the rows in view, so thousands of messages
// open and scroll smoothly. It follows new content while the reader is near
// the bottom.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useLayoutEffect, useRef } from "react";
import type { ArtifactEnv } from "./Artifacts";
import { MessageItem, type ItemActions } from "./MessageItem";
import type { DisplayMode, Message } from "./types";

interface Props {
  convId: string | null;
  messages: Message[];
  streaming: boolean;
  mode: DisplayMode;
  showChain: boolean;
  canAnswer: boolean;
  env: ArtifactEnv;
  actions: ItemActions;
}

const NEAR_BOTTOM = 80;

export function MessageList(p: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const lastFollow = useRef(0);
  const v = useVirtualizer({
    count: p.messages.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 96,
    overscan: 6,
    getItemKey: (i) => p.messages[i]?.id ?? i,
  });

  // Opening a conversation jumps to its end.
  useLayoutEffect(() => {
    follow.current = true;
    if (p.messages.length) v.scrollToIndex(p.messages.length - 1, { align: "end" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.convId]);

  // New content: follow when near the bottom, at most every 120 ms while streaming.
  useEffect(() => {
    if (!follow.current || !p.messages.length) return;
    const now = performance.now();
    if (p.streaming && now - lastFollow.current < 120) {
      const h = window.setTimeout(() => follow.current && scroller.current && (scroller.current.scrollTop = scroller.current.scrollHeight), 120);
      return () => window.clearTimeout(h);
    }
    lastFollow.current = now;
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [p.messages, p.streaming]);

  const items = v.getVirtualItems();
  return (
    <div className="chat-scroll" ref={scroller} data-testid="chat-messages"
      onScroll={(e) => {
        const el = e.currentTarget;
        follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM;
      }}>
      <div style={{ height: v.getTotalSize(), position: "relative", width: "100%" }}>
        {items.map((it) => {
          const m = p.messages[it.index];
          return (
            <div key={it.key} data-index={it.index} ref={v.measureElement} className="chat-row"
              style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${it.start}px)` }}>
              <MessageItem m={m} mode={p.mode} showChain={p.showChain} canAnswer={p.canAnswer} env={p.env} actions={p.actions} />
            </div>
          );
        })}
      </div>
    </div>
  );
}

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
  /** Changes when a message is sent from this page: the list goes to its end, however far up the reader was. */
  sendSeq?: number;
}

const NEAR_BOTTOM = 80;
const ESTIMATE = 96;

export function MessageList(p: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const lastFollow = useRef(0);
  // The list is mounted per conversation and starts at its end, so opening a
  // long conversation renders only the last rows.
  const v = useVirtualizer({
    count: p.messages.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATE,
    overscan: 4,
    initialOffset: () => p.messages.length * ESTIMATE,
    getItemKey: (i) => p.messages[i]?.id ?? i,
  });
  const total = v.getTotalSize();

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  // Rows measured larger or smaller than estimated: stay at the end while following.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && follow.current && !p.streaming) el.scrollTop = el.scrollHeight;
  }, [total, p.streaming]);

  // A message sent from here: back to the end and following again.
  const seenSend = useRef(p.sendSeq);
  useLayoutEffect(() => {
    if (p.sendSeq === seenSend.current) return;
    seenSend.current = p.sendSeq;
    follow.current = true;
    lastFollow.current = performance.now();
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [p.sendSeq]);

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
      <div style={{ height: total, position: "relative", width: "100%" }}>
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

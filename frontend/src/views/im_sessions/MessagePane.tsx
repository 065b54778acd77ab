// The messages of the open session: newest page, older pages on scrolling up, date filters.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { ChevronDown, ChevronRight, FileText, Image, Mic, X } from "lucide-react";
import { useT, type TextKey } from "../../i18n";
import { IS_DESKTOP } from "../../platform";
import { EmptyNote } from "../../ui/ViewFrame";
import { ListState, useReadState } from "../../ui/ReadFailed";
import { READ_PENDING } from "../../service/listRead";
import { usePolling } from "../../ui/usePolling";
import type { ViewClient } from "../../service/viewClient";
import {
  chainLines, latestQuery, loadPage, mergeNewest, newDay, olderQuery, splitMedia, toDate, type DateFilter, type ImMessage, type Session,
} from "./imSessions";

const OPEN_POLL_MS = IS_DESKTOP ? 8_000 : 30_000;
const MEDIA_ICON = { image: Image, voice: Mic, file: FileText };

export function MessagePane(p: { client: ViewClient; session: Session | null; newMessages: number; serviceRunning: boolean }) {
  const t = useT();
  const [messages, setMessages] = useState<ImMessage[]>([]);
  const [dates, setDates] = useState<DateFilter>({ from: "", to: "" });
  const box = useRef<HTMLDivElement>(null);
  const top = useRef<HTMLDivElement>(null);
  const loadingOlder = useRef(false);
  const keep = useRef<{ height: number; top: number } | null>(null);
  const stick = useRef(false);
  const sid = p.session?.sessionId ?? null;
  // The window shown: the session and dates it was loaded for. Its start is only good for that
  // window; under another (a render before the new one is loaded) there is nothing older to ask.
  const windowKey = sid ? JSON.stringify([sid, dates.from, dates.to]) : "";
  const keyRef = useRef(windowKey);
  keyRef.current = windowKey;
  const [start, setStart] = useState({ of: "", offset: 0 });
  const offset = start.of === windowKey ? start.offset : 0;
  // Whether the window's newest page was read: a failed read is said, not shown as no messages.
  const { state: readState, done: readDone, failed: readFailed, set: setRead } = useReadState();

  const openNewest = useCallback(async () => {
    if (!sid) return;
    try {
      const page = await loadPage(p.client, sid, latestQuery(dates));
      if (keyRef.current !== windowKey) return;
      stick.current = true;
      setMessages(page.messages);
      setStart({ of: windowKey, offset: page.offset });
      readDone();
    } catch (e) {
      if (keyRef.current === windowKey) readFailed(e);
    }
  }, [p.client, sid, dates, windowKey, readDone, readFailed]);

  const refreshNewest = useCallback(
    async (withDates: boolean) => {
      if (!sid) return;
      try {
        const page = await loadPage(p.client, sid, latestQuery(withDates ? dates : null));
        if (keyRef.current !== windowKey) return;
        const el = box.current;
        stick.current = !!el && el.scrollHeight - el.scrollTop - el.clientHeight < 40;
        setMessages((cur) => (cur.length ? mergeNewest(cur, page.messages) : page.messages));
        setStart((s) => (messages.length ? s : { of: windowKey, offset: page.offset }));
        readDone();
      } catch {
        /* next time */
      }
    },
    [p.client, sid, dates, windowKey, messages.length, readDone],
  );

  useEffect(() => {
    setMessages([]);
    setStart({ of: "", offset: 0 });
    setRead(READ_PENDING);
    void openNewest();
  }, [openNewest]);
  usePolling(() => refreshNewest(true), OPEN_POLL_MS, p.serviceRunning && !!sid);
  useEffect(() => {
    if (p.newMessages) void refreshNewest(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.newMessages]);

  const loadOlder = useCallback(async () => {
    const q = olderQuery(offset, dates);
    if (!q || !sid || loadingOlder.current) return;
    loadingOlder.current = true;
    try {
      const page = await loadPage(p.client, sid, q);
      if (keyRef.current !== windowKey) return;
      const el = box.current;
      keep.current = el ? { height: el.scrollHeight, top: el.scrollTop } : null;
      setMessages((cur) => [...page.messages, ...cur]);
      setStart({ of: windowKey, offset: q.offset });
    } catch {
      /* try again on the next scroll */
    } finally {
      loadingOlder.current = false;
    }
  }, [offset, dates, sid, windowKey, p.client]);

  useEffect(() => {
    const el = top.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver((e) => e.some((x) => x.isIntersecting) && void loadOlder(), { root: box.current, threshold: 0.1 });
    io.observe(el);
    return () => io.disconnect();
  }, [loadOlder]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (keep.current) {
      el.scrollTop = el.scrollHeight - keep.current.height + keep.current.top;
      keep.current = null;
    } else if (stick.current) {
      el.scrollTop = el.scrollHeight;
      stick.current = false;
    }
  }, [messages]);

  if (!p.session) return <div className="im-messages"><EmptyNote text={t("im.pickSession")} /></div>;
  return (
    <div className="im-messages">
      <div className="row im-dates">
        <label>{t("im.dateFrom")} <input type="date" value={dates.from} onChange={(e) => setDates((d) => ({ ...d, from: e.target.value }))} /></label>
        <label>{t("im.dateTo")} <input type="date" value={dates.to} onChange={(e) => setDates((d) => ({ ...d, to: e.target.value }))} /></label>
        {(dates.from || dates.to) && (
          <button type="button" className="btn" onClick={() => setDates({ from: "", to: "" })}><X size={14} /> {t("im.clearDates")}</button>
        )}
      </div>
      <div className="im-scroll" ref={box} data-messages={p.session.sessionId}>
        <div ref={top} className="im-top" />
        <ListState state={readState} count={messages.length} empty={<EmptyNote text={t("im.noMessages")} />} onRetry={() => void openNewest()} />
        {messages.map((m, i) => (
          <div key={`${m.id}`}>
            {newDay(messages[i - 1], m) && <div className="im-day">{toDate(m.timestamp)?.toLocaleDateString()}</div>}
            <MessageRow m={m} />
          </div>
        ))}
      </div>
    </div>
  );
}

function MessageRow({ m }: { m: ImMessage }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const d = toDate(m.timestamp);
  const role = m.role === "user" || m.role === "assistant" || m.role === "system" ? m.role : "system";
  const chain = m.role !== "user" && m.chain_summary?.length ? m.chain_summary : null;
  return (
    <div className={`im-msg ${role}`} data-role={role}>
      <div className="row">
        <span className={`vf-badge im-role ${role}`}>{t(`im.roles.${role}`)}</span>
        {d && <span className="muted im-time">{`${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`}</span>}
      </div>
      {chain && (
        <div className="im-chain">
          <button type="button" className="link" onClick={() => setOpen(!open)}>
            {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
            {t("chat.chainSummary" as TextKey, { count: chain.length }, t("im.chain.summary", { count: chain.length }))}
          </button>
          {open && <ul>{chainLines(chain).map((l, i) => <li key={i}>{l}</li>)}</ul>}
        </div>
      )}
      <div className="im-content">
        {splitMedia(m.content ?? "").map((s, i) => {
          if (s.kind === "text") return <span key={i}>{s.text}</span>;
          const Icon = MEDIA_ICON[s.kind];
          return <span key={i} className="im-media" title={t(`im.media.${s.kind}`)}><Icon size={14} /> {s.text}</span>;
        })}
      </div>
    </div>
  );
}

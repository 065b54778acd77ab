// The command console: a conversation with the whole organisation or one node.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Send, Trash2, X } from "lucide-react";
import { t } from "../../i18n";
import { OrgApi } from "./api";
import { consoleSessions, conversationId } from "./console";
import { OrgEvent } from "./live";

export interface ConsoleProps {
  api: OrgApi;
  /** The backend the organisation lives on: sessions of one backend are never shared with another's. */
  scope: string;
  orgId: string;
  nodeId: string | null;
  /** Registers a listener of the organisation's live events; answers its removal. */
  onOrgEvent(fn: (ev: OrgEvent) => void): () => void;
  onClose(): void;
}

export function CommandConsole(p: ConsoleProps) {
  const conv = conversationId(p.orgId, p.nodeId);
  // One session per conversation, kept while its command runs or its history is stored: a command keeps
  // its own conversation when the console turns to another node, and a quick return finds it again.
  const session = useMemo(
    () =>
      consoleSessions.open(p.scope, conv, p.nodeId, {
        history: (c) => p.api.history(c),
        store: (c, m, replace) => p.api.storeHistory(c, m, replace),
        clear: (c) => p.api.clearHistory(c),
        post: (c, target) => p.api.command(p.orgId, c, target),
        poll: (id) => p.api.commandStatus(p.orgId, id),
        setInterval: (fn, ms) => setInterval(fn, ms),
        clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        now: () => Date.now(),
        thinking: t("org.consoleUi.thinking"),
      }),
    [p.scope, conv],
  );
  const { messages, running } = useSyncExternalStore(session.subscribe, session.getState);
  const [input, setInput] = useState("");
  const composing = useRef(false);
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    session.reopen();
    return () => session.close();
  }, [session]);

  useEffect(() => p.onOrgEvent((ev) => session.event(ev.event, ev.data ?? {})), [session]);
  useEffect(() => listRef.current?.scrollTo?.(0, listRef.current.scrollHeight), [messages]);

  function send() {
    if (running || !input.trim()) return;
    void session.send(input);
    setInput("");
  }

  return (
    <div className="org-console" role="dialog" aria-label={p.nodeId ? t("org.consoleUi.nodeTitle", { node: p.nodeId }) : t("org.consoleUi.title")}>
      <header>
        <strong>{p.nodeId ? t("org.consoleUi.nodeTitle", { node: p.nodeId }) : t("org.consoleUi.title")}</strong>
        <button type="button" className="icon-btn" aria-label={t("org.consoleUi.clear")}
          onClick={() => void session.clear()}>
          <Trash2 size={14} />
        </button>
        <button type="button" className="icon-btn" aria-label={t("common.close")} onClick={p.onClose}>
          <X size={16} />
        </button>
      </header>
      <div className="org-console-list" ref={listRef}>
        {messages.map((m) => (
          <div key={m.id} className={`org-msg ${m.role}`}>
            <pre>{m.content}</pre>
          </div>
        ))}
      </div>
      <footer>
        <textarea
          rows={2}
          value={input}
          placeholder={t("org.consoleUi.placeholder")}
          onChange={(e) => setInput(e.target.value)}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !composing.current && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <button type="button" className="btn btn-primary" disabled={running || !input.trim()} onClick={send} aria-label={t("org.consoleUi.send")}>
          <Send size={14} />
        </button>
      </footer>
    </div>
  );
}

// The command console: a conversation with the whole organisation or one node.
import { useEffect, useRef, useState } from "react";
import { Send, Trash2, X } from "lucide-react";
import { t } from "../../i18n";
import { OrgApi } from "./api";
import { CommandRun, ConsoleMessage, conversationId, historyMessages, messageId, storable } from "./console";
import { OrgEvent } from "./live";

export interface ConsoleProps {
  api: OrgApi;
  orgId: string;
  nodeId: string | null;
  /** Registers a listener of the organisation's live events; answers its removal. */
  onOrgEvent(fn: (ev: OrgEvent) => void): () => void;
  onClose(): void;
}

export function CommandConsole(p: ConsoleProps) {
  const conv = conversationId(p.orgId, p.nodeId);
  const [messages, setMessages] = useState<ConsoleMessage[]>([]);
  const [input, setInput] = useState("");
  const [running, setRunning] = useState(false);
  const composing = useRef(false);
  const runRef = useRef<CommandRun | null>(null);
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setMessages([]);
    void p.api.history(conv).then((r) => setMessages(historyMessages(r)), () => setMessages([]));
  }, [conv]);

  useEffect(() => p.onOrgEvent((ev) => runRef.current?.event(ev.event, ev.data ?? {})), [p.orgId]);
  useEffect(() => listRef.current?.scrollTo(0, listRef.current.scrollHeight), [messages]);

  async function send() {
    const content = input.trim();
    if (!content || running) return;
    setInput("");
    const user: ConsoleMessage = { id: messageId(), role: "user", content, timestamp: Date.now() };
    const reply: ConsoleMessage = { id: messageId(), role: "assistant", content: t("org.consoleUi.thinking"), timestamp: Date.now(), streaming: true };
    setMessages((m) => [...m, user, reply]);
    setRunning(true);
    const run = new CommandRun(
      {
        post: (c, target) => p.api.command(p.orgId, c, target),
        poll: (id) => p.api.commandStatus(p.orgId, id),
        setInterval: (fn, ms) => setInterval(fn, ms),
        clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
        now: () => Date.now(),
      },
      (text) => setMessages((m) => m.map((x) => (x.id === reply.id ? { ...x, content: text } : x))),
    );
    runRef.current = run;
    await run.start(content, p.nodeId);
    const out = await run.done;
    runRef.current = null;
    setRunning(false);
    setMessages((m) => {
      const next = m.map((x) => (x.id === reply.id ? { ...x, content: out.text, streaming: false, role: out.failed ? ("system" as const) : x.role } : x));
      setTimeout(() => void p.api.storeHistory(conv, storable(next)).catch(() => {}), 100);
      return next;
    });
  }

  return (
    <div className="org-console" role="dialog" aria-label={p.nodeId ? t("org.consoleUi.nodeTitle", { node: p.nodeId }) : t("org.consoleUi.title")}>
      <header>
        <strong>{p.nodeId ? t("org.consoleUi.nodeTitle", { node: p.nodeId }) : t("org.consoleUi.title")}</strong>
        <button type="button" className="icon-btn" aria-label={t("org.consoleUi.clear")}
          onClick={() => {
            setMessages([]);
            void p.api.clearHistory(conv).catch(() => {});
          }}>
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
              void send();
            }
          }}
        />
        <button type="button" className="btn btn-primary" disabled={running || !input.trim()} onClick={() => void send()} aria-label={t("org.consoleUi.send")}>
          <Send size={14} />
        </button>
      </footer>
    </div>
  );
}

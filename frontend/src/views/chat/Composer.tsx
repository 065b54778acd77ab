// The composer: input with the slash-command menu, attachments, queue, send and stop.
import { ArrowDown, ArrowUp, Mic, MicOff, Paperclip, Pencil, Send, Square, Trash2, X, Zap } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useT } from "../../i18n";
import { PICK_ACCEPT } from "./attachments";
import { COMMAND_IDS, parseSlash, slashMenu, type CommandId } from "./commands";
import type { ChatController, ChatSnapshot } from "./controller";
import { ComposerControls } from "./ComposerControls";
import type { AgentProfile, Endpoint, Org } from "./types";
import { useAttachments } from "./useAttachments";

interface Props {
  ctl: ChatController;
  snap: ChatSnapshot;
  endpoints: Endpoint[];
  profiles: AgentProfile[];
  orgs: Org[];
  multiAgent: boolean;
  apiBaseUrl: string;
  /**
   * Why nothing is sent now (typing goes on): the service is not running ("down"), or the session
   * of the connection ended and its login screen is up ("session"); null while sending is on.
   */
  sendingOff?: "down" | "session" | null;
}

export function Composer({ ctl, snap, endpoints, profiles, orgs, multiAgent, apiBaseUrl, sendingOff = null }: Props) {
  const t = useT();
  // The box is uncontrolled: what the browser put into it is what gets sent,
  // even when a re-render lands between its change and the change event.
  // `text` mirrors it for the slash menu.
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const [text, setText] = useState("");
  const [sel, setSel] = useState(0);
  const [menuClosed, setMenuClosed] = useState(false);
  const fileRef = useRef<HTMLInputElement>(null);
  const att = useAttachments(apiBaseUrl, { items: snap.attachments, update: ctl.updateAttachments, drop: ctl.dropAttachment },
    () => ctl.note(t("chat.micDenied")), (error) => ctl.note(t("chat.micFailed", { error })));
  const id = snap.activeId;
  const streaming = !!(id && snap.streaming[id]);
  const busyElsewhere = !!(id && snap.busy[id]);
  const queue = id ? (snap.queues[id] ?? []) : [];
  const c = snap.composer;
  const setComposer = useCallback((patch: Partial<ChatSnapshot["composer"]>) => ctl.setComposer(patch), [ctl]);
  const put = (v: string) => {
    if (inputRef.current) inputRef.current.value = v;
    setText(v);
  };

  const notSent = snap.notSent;

  // Text put into the input by a command, an edited queue entry or a change of server.
  useEffect(() => {
    if (snap.inputVersion) put(snap.input);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [snap.inputVersion]);

  const labels = (cid: CommandId) => ({ label: t(`chat.cmd.${cid}.label`), description: t(`chat.cmd.${cid}.description`) });
  const menu = menuClosed ? null : slashMenu(text, labels);

  // The box emptied by a send or a command; the controller's copy of it too, unless the command
  // put new text into the box (`version`: the copy's version before it ran).
  const emptied = (version: number) => {
    put("");
    if (ctl.get().inputVersion === version) ctl.inputChanged("");
  };
  const change = (v: string) => {
    setText(v);
    setMenuClosed(false);
    setSel(0);
    ctl.inputChanged(v);
  };
  const submit = (insertNow: boolean) => {
    if (sendingOff || (busyElsewhere && !streaming)) return;
    const value = inputRef.current?.value ?? text;
    const isCommand = !!parseSlash(value.trim());
    const attachments = streaming || isCommand ? [] : att.items.filter((a) => a.url);
    const version = ctl.get().inputVersion;
    if (!ctl.submit(value, attachments, insertNow)) return;
    emptied(version);
    if (attachments.length) att.removeSent(attachments);
  };
  const runMenu = (cid: CommandId) => {
    if (sendingOff) return;
    const version = ctl.get().inputVersion;
    put("");
    setMenuClosed(true);
    ctl.submit(`/${cid}`);
    if (ctl.get().inputVersion === version) ctl.inputChanged("");
  };

  let placeholder = t("chat.placeholder");
  if (sendingOff === "session") placeholder = t("chat.sendAfterLogin");
  else if (sendingOff) placeholder = t("chat.sendDisabled");
  else if (snap.orgRunning) placeholder = t("chat.orgBusy");
  else if (c.orgMode) placeholder = c.orgNode ? t("chat.orgTarget", { node: c.orgNode }) : t("chat.orgTargetAll");
  else if (streaming) placeholder = t("chat.queueHint");
  else if (c.planMode) placeholder = `Plan ${t("chat.planModeLabel")}`;

  return (
    <div className={`composer${att.dragging ? " dragging" : ""}`} data-testid="chat-composer">
      {att.dragging && <div className="composer-drop muted">{t("chat.dropHere")}</div>}
      {queue.length > 0 && id && (
        <div className="queue" data-testid="chat-queue">
          <div className="muted">{t("chat.queued")}</div>
          {queue.map((q, i) => (
            <div key={i} className="queue-item">
              <span className="grow">{q.text}</span>
              {q.heldBack && <span className="muted queue-held" data-testid="queue-held">{t("chat.queuedOtherServer")}</span>}
              {q.notSent && <span className="queue-held" data-testid="queue-not-sent">{t("chat.queuedNotSent")}</span>}
              <button type="button" title={t("chat.queueSendNow")} onClick={() => ctl.sendQueuedNow(id, i)}><Zap size={13} /></button>
              <button type="button" title={t("chat.queueEdit")} onClick={() => ctl.editQueued(id, i)}><Pencil size={13} /></button>
              <button type="button" title={t("chat.queueUp")} onClick={() => ctl.moveQueued(id, i, -1)}><ArrowUp size={13} /></button>
              <button type="button" title={t("chat.queueDown")} onClick={() => ctl.moveQueued(id, i, 1)}><ArrowDown size={13} /></button>
              <button type="button" title={t("chat.delete")} onClick={() => ctl.removeQueued(id, i)}><Trash2 size={13} /></button>
            </div>
          ))}
        </div>
      )}
      {notSent && notSent.convId === id && (
        <div className="composer-note" role="status" data-testid="chat-not-sent">
          <span className="grow">{t("chat.notSent")}</span>
          <button type="button" className="link" title={t("chat.dismissNote")} onClick={() => ctl.dismissNotSent()}><X size={12} /></button>
        </div>
      )}
      {att.items.length > 0 && (
        <div className="pending-attachments" data-testid="chat-attachments">
          {att.items.map((a, i) => (
            <span key={i} className={`chip${a.url ? "" : " uploading"}`} data-type={a.type}>
              {a.previewUrl && a.type === "image" ? <img src={a.previewUrl} alt="" className="chip-thumb" /> : <Paperclip size={12} />}
              {a.name}
              <button type="button" className="link" title={t("chat.removeAttachment")} onClick={() => att.remove(a)}><X size={12} /></button>
            </span>
          ))}
        </div>
      )}
      {menu && menu.length > 0 && (
        <div className="slash-menu" role="listbox" data-testid="chat-slash-menu">
          {menu.map((cid, i) => (
            <button key={cid} type="button" role="option" aria-selected={i === sel} className={`slash-item${i === sel ? " active" : ""}`}
              onMouseDown={(e) => e.preventDefault()} onClick={() => runMenu(cid)}>
              <b>/{cid}</b> {labels(cid).label} <span className="muted">{labels(cid).description}</span>
            </button>
          ))}
        </div>
      )}
      <textarea ref={inputRef} className="composer-input" rows={3} placeholder={placeholder} disabled={snap.orgRunning} data-testid="chat-input"
        onChange={(e) => change(e.target.value)}
        onPaste={(e) => void att.onPaste(e)}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing || e.keyCode === 229) return;
          if (menu && menu.length) {
            if (e.key === "ArrowDown") { e.preventDefault(); setSel((sel + 1) % menu.length); return; }
            if (e.key === "ArrowUp") { e.preventDefault(); setSel((sel - 1 + menu.length) % menu.length); return; }
            if (e.key === "Escape") { e.preventDefault(); setMenuClosed(true); return; }
            if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); runMenu(menu[Math.min(sel, menu.length - 1)]); return; }
          }
          if (e.key !== "Enter") return;
          const mod = e.ctrlKey || e.metaKey;
          if (e.shiftKey && !mod) return;
          e.preventDefault();
          submit(mod);
        }} />
      <div className="composer-bar">
        <ComposerControls composer={c} endpoints={endpoints} profiles={profiles} orgs={orgs} multiAgent={multiAgent} set={setComposer} />
        <div className="composer-actions">
          <input ref={fileRef} type="file" multiple accept={PICK_ACCEPT} hidden
            onChange={(e) => { void att.addFiles(Array.from(e.target.files ?? [])); e.target.value = ""; }} />
          <button type="button" className="btn" title={t("chat.attach")} onClick={() => fileRef.current?.click()}><Paperclip size={16} /></button>
          <button type="button" className={`btn${att.recording ? " active" : ""}`} title={t(att.recording ? "chat.stopVoice" : "chat.voice")} onClick={() => void att.toggleVoice()}>
            {att.recording ? <MicOff size={16} /> : <Mic size={16} />}
          </button>
          {streaming ? (
            <button type="button" className="btn danger" onClick={() => void ctl.stop()} data-testid="chat-stop"><Square size={14} /> {t("chat.stop")}</button>
          ) : (
            <button type="button" className="btn primary" disabled={busyElsewhere || snap.orgRunning || !!sendingOff} onClick={() => submit(false)} data-testid="chat-send">
              <Send size={14} /> {t("chat.send")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

export { COMMAND_IDS };

// What the composer does with its input: slash commands, organisation
// commands, the queue and inserts while an answer streams, answers to
// questions, and the display settings it carries.
import { answerDisplay, answerText, isEmptyAnswer, type QuestionAnswer } from "./askUser";
import { KEYS, loadMessages, writeText } from "./cache";
import { parseSlash, runCommand, type CommandContext } from "./commands";
import { json, enc, type ChatCore } from "./core";
import { orgModeSwitch, parseOrgCommand } from "./orgs";
import { runOrgCommand } from "./orgCommand";
import type { Turns } from "./turns";
import { makeId, type AgentProfile, type Attachment, type DisplayMode, type Endpoint, type Message, type Org } from "./types";
import { currentStamp, isCurrent, isSessionEnded } from "../../service/backend/connection";

export class ComposerActions {
  constructor(
    private readonly core: ChatCore,
    private readonly turns: Turns,
    private readonly newConversation: () => void,
  ) {}

  // ---- settings ----------------------------------------------------------

  setEndpoints(list: Endpoint[]): void {
    const core = this.core;
    core.endpoints = list;
    // The open conversation's choice shows again once its endpoint is listed,
    // and shows as automatic while it is not; the entry keeps it.
    const conv = core.snap.conversations.find((c) => c.id === core.snap.activeId);
    const endpoint = conv ? (core.composerFor(conv).endpoint ?? "auto") : core.snap.composer.endpoint;
    const shown = endpoint !== "auto" && list.length && !list.some((e) => e.name === endpoint) ? "auto" : endpoint;
    if (shown !== core.snap.composer.endpoint) core.set({ composer: { ...core.snap.composer, endpoint: shown } });
  }

  setProfiles(list: AgentProfile[]): void {
    this.core.profiles = list;
  }

  setOrgs(list: Org[]): void {
    this.core.orgs = list;
  }

  setShowChain(on: boolean): void {
    writeText(this.core.d.storage, KEYS.showChain, on ? "true" : "false");
    this.core.set({ showChain: on });
  }

  setDisplayMode(mode: DisplayMode): void {
    writeText(this.core.d.storage, KEYS.displayMode, mode);
    this.core.set({ displayMode: mode });
  }

  setSidebarPinned(on: boolean): void {
    writeText(this.core.d.storage, KEYS.sidebarPinned, on ? "true" : "false");
    this.core.set({ sidebarPinned: on });
  }

  // ---- input ---------------------------------------------------------------

  /** Enter in the composer: commands, organisation commands, queue or send. */
  submit(text: string, attachments: Attachment[] = [], insertNow = false): boolean {
    const core = this.core;
    const trimmed = text.trim();
    const id = core.snap.activeId;
    const streaming = !!(id && core.streams.has(id));
    // A slash command runs at any time, during an answer too; it never reaches the model.
    const slash = parseSlash(trimmed);
    if (slash) {
      runCommand(slash.id, slash.arg, this.commandContext());
      return true;
    }
    if (streaming && id) {
      if (!trimmed) {
        const first = core.queuedSendable(id, 0) ? core.snap.queues[id]?.[0] : undefined;
        if (first === undefined) return false;
        core.removeQueued(id, 0);
        this.turns.insert(id, first.text);
        return true;
      }
      if (insertNow) this.turns.insert(id, trimmed);
      else core.enqueue(id, trimmed);
      return true;
    }
    if (!trimmed && !attachments.length) return false;
    if (core.snap.orgRunning) return false;
    if (core.multiAgent) {
      const org = parseOrgCommand(trimmed, core.orgs);
      const c = core.snap.composer;
      if (org) {
        void this.orgCommand(org.org, org.node, org.content, trimmed);
        return true;
      }
      const cur = c.orgMode && c.orgId ? core.orgs.find((o) => o.id === c.orgId) : undefined;
      if (cur) {
        void this.orgCommand(cur, c.orgNode, trimmed, trimmed);
        return true;
      }
    }
    return this.turns.send(trimmed, { attachments });
  }

  /** Called as the input changes: "@org:<name> " switches organisation mode on. */
  inputChanged(text: string): void {
    const core = this.core;
    core.snap = { ...core.snap, input: text };
    if (!core.multiAgent) return;
    const org = orgModeSwitch(text, core.orgs);
    if (org && !(core.snap.composer.orgMode && core.snap.composer.orgId === org.id))
      core.setComposer({ orgMode: true, orgId: org.id, orgNode: null });
  }

  private commandContext(): CommandContext {
    const core = this.core;
    const c = core.snap.composer;
    return {
      endpoints: core.endpoints,
      setEndpoint: (name) => core.setComposer({ endpoint: name }),
      planMode: c.planMode,
      setPlanMode: (on) => core.setComposer({ planMode: on }),
      clear: () => core.clearShown(),
      setInput: (t) => core.setInput(t),
      orgs: core.orgs,
      orgMode: c.orgMode,
      orgId: c.orgId,
      setOrg: (oid) => core.setComposer(oid ? { orgMode: true, orgId: oid, orgNode: null } : { orgMode: false, orgId: null, orgNode: null }),
      thinkingMode: c.thinkingMode,
      setThinkingMode: (m) => core.setComposer({ thinkingMode: m }),
      thinkingDepth: c.thinkingDepth,
      setThinkingDepth: (dd) => core.setComposer({ thinkingDepth: dd }),
      system: (t) => core.system(t),
    };
  }

  /** Whether a message can go to the open conversation now. */
  canSend(): boolean {
    const core = this.core;
    const id = core.snap.activeId;
    return !core.snap.orgRunning && !(id && (core.streams.has(id) || core.snap.busy[id]));
  }

  // ---- queue ---------------------------------------------------------------

  sendQueuedNow(convId: string, index: number): void {
    const core = this.core;
    const item = core.snap.queues[convId]?.[index];
    if (item === undefined) return;
    if (!core.queuedSendable(convId, index)) return;
    if (core.streams.has(convId)) this.turns.insert(convId, item.text);
    else if (!this.turns.send(item.text, { convId, settings: item.settings, attachments: item.attachments, queued: true })) return; // refused: it stays queued
    core.removeQueued(convId, index);
  }

  editQueued(convId: string, index: number): void {
    const core = this.core;
    const item = core.snap.queues[convId]?.[index];
    if (item === undefined) return;
    core.removeQueued(convId, index);
    core.setInput(item.text);
    // One the server refused comes into the composer as it was put back: its attachments and its note.
    if (item.notSent) core.noteNotSent(convId, item.attachments ?? []);
  }

  moveQueued(convId: string, index: number, delta: -1 | 1): void {
    const core = this.core;
    const q = (core.snap.queues[convId] ?? []).slice();
    const j = index + delta;
    if (j < 0 || j >= q.length) return;
    [q[index], q[j]] = [q[j], q[index]];
    core.set({ queues: { ...core.snap.queues, [convId]: q } });
  }

  // ---- questions -----------------------------------------------------------

  answerQuestion(msgId: string, answers: Record<string, QuestionAnswer>): void {
    const msg = this.core.snap.messages.find((m) => m.id === msgId);
    if (!msg?.askUser || msg.askUser.answered || !this.canSend()) return;
    // Nothing chosen or typed: the question stays open and nothing is sent.
    if (isEmptyAnswer(msg.askUser, answers)) return;
    const text = answerText(msg.askUser, answers);
    const display = answerDisplay(msg.askUser, answers);
    if (!this.turns.send(text, { display, question: msgId })) return;
    this.core.updateMessage(msgId, (m) => ({ ...m, askUser: { ...m.askUser!, answered: true, answer: display } }));
  }

  // ---- organisation commands ---------------------------------------------

  /** `typed`: the composer's text the command came from (it goes back there when the server refused it). */
  private async orgCommand(org: Org, node: string | null, content: string, typed: string): Promise<void> {
    const core = this.core;
    let convId = core.snap.activeId;
    if (!convId) {
      this.newConversation();
      convId = core.snap.activeId!;
    }
    const id = convId;
    core.sentHere.add(id);
    const now = core.d.now();
    const user: Message = { id: makeId(now), role: "user", content, timestamp: now };
    const asst: Message = { id: makeId(now + 1), role: "assistant", content: "", timestamp: now, streaming: true };
    core.set({ orgRunning: true, sendSeq: core.snap.sendSeq + 1 });
    core.setShown([...core.snap.messages, user, asst]);
    const update = (fn: (m: Message) => Message) => {
      if (core.snap.activeId === id) core.setShown(core.snap.messages.map((m) => (m.id === asst.id ? fn(m) : m)));
      else core.save(id, loadMessages(core.d.storage, id).map((m) => (m.id === asst.id ? fn(m) : m)));
    };
    // The command belongs to the connection it is sent under: no poll of it goes to another server.
    const stamp = currentStamp();
    // The server refused the command because the session ended: it was not sent.
    let refused = false;
    await runOrgCommand(
      {
        cut: () => core.disposed || !isCurrent(stamp),
        cutText: core.d.texts.aborted,
        post: async (body) => {
          try {
            return json(await core.post(`/api/orgs/${enc(org.id)}/command`, body));
          } catch (e) {
            refused = isSessionEnded(e);
            throw e;
          }
        },
        poll: (cmd) => core.getJson(`/api/orgs/${enc(org.id)}/commands/${enc(cmd)}`),
        onWs: core.d.onWs ?? (() => () => {}),
        setTimeout: core.d.setTimeout,
        clearTimeout: core.d.clearTimeout,
        now: core.d.now,
        progress: (text) => update((m) => ({ ...m, content: text })),
        finish: (text) => update((m) => ({ ...m, content: text, streaming: false })),
        fail: (text) => update((m) => ({ ...m, role: "system", content: text, streaming: false })),
      },
      org, node, content,
    );
    core.set({ orgRunning: false });
    // Back into the composer, as a message is, while its conversation is open (else its failure
    // note in the conversation says it was not done).
    if (refused && core.snap.activeId === id) {
      core.setShown(core.snap.messages.filter((m) => m.id !== user.id && m.id !== asst.id));
      core.putBackIntoComposer(typed, id, []);
    }
    if (core.snap.activeId === id) core.flushCache();
  }
}

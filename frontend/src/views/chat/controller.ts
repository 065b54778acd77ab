// The chat view's state and work behind one object the view holds: the
// shared state (core.ts), answers (turns.ts), the conversation list
// (conversationOps.ts) and the composer's actions (composerActions.ts).
// No React here; the view subscribes to snapshots.
import type { QuestionAnswer } from "./askUser";
import { ComposerActions } from "./composerActions";
import { ConversationOps } from "./conversationOps";
import { ChatCore, type ChatDeps, type ChatSnapshot, type Composer } from "./core";
import { Turns, type SendOptions } from "./turns";
import { onConnectionChange, subscribeConnection } from "../../service/backend/connection";
import type { AgentProfile, Attachment, DisplayMode, Endpoint, Message, Org } from "./types";

export type { ChatDeps, ChatSnapshot, Composer, QueuedMessage, SendSettings } from "./core";
export { IDLE_MS } from "./turns";
export { chainFromSummary, isDelegationTool } from "./stream";

export class ChatController {
  private readonly core: ChatCore;
  private readonly turns: Turns;
  private readonly convs: ConversationOps;
  private readonly composer: ComposerActions;
  readonly clientId: string;
  readonly get: () => ChatSnapshot;
  readonly subscribe: (fn: () => void) => () => void;
  private readonly offConnection: () => void;
  private readonly offGeneration: () => void;

  constructor(d: ChatDeps) {
    this.core = new ChatCore(d);
    this.turns = new Turns(this.core);
    this.convs = new ConversationOps(this.core, (rec, reason, byUser) => this.turns.abortStream(rec, reason, byUser));
    this.composer = new ComposerActions(this.core, this.turns, () => this.convs.newConversation());
    this.clientId = this.core.clientId;
    this.get = this.core.get;
    this.subscribe = this.core.subscribe;
    this.offConnection = onConnectionChange(() => this.turns.connectionChanged());
    // The chat outlives connection changes (answers keep streaming): it sorts what it holds by server.
    this.offGeneration = subscribeConnection(() => this.convs.connectionChanged());
  }

  get multiAgent(): boolean {
    return this.core.multiAgent;
  }

  set multiAgent(on: boolean) {
    this.core.multiAgent = on;
  }

  /** Called when a new agent profile was created by an answer. */
  get reloadProfiles(): (() => void) | undefined {
    return this.core.reloadProfiles;
  }

  set reloadProfiles(fn: (() => void) | undefined) {
    this.core.reloadProfiles = fn;
  }

  // ---- settings and composer ---------------------------------------------
  setEndpoints = (list: Endpoint[]) => this.composer.setEndpoints(list);
  setProfiles = (list: AgentProfile[]) => this.composer.setProfiles(list);
  setOrgs = (list: Org[]) => this.composer.setOrgs(list);
  setComposer = (patch: Partial<Composer>) => this.core.setComposer(patch);
  setShowChain = (on: boolean) => this.composer.setShowChain(on);
  setDisplayMode = (mode: DisplayMode) => this.composer.setDisplayMode(mode);
  setSidebarPinned = (on: boolean) => this.composer.setSidebarPinned(on);
  setInput = (text: string) => this.core.setInput(text);
  inputChanged = (text: string) => this.composer.inputChanged(text);
  canSend = () => this.composer.canSend();
  submit = (text: string, attachments: Attachment[] = [], insertNow = false) => this.composer.submit(text, attachments, insertNow);
  send = (text: string, opts: SendOptions = {}) => this.turns.send(text, opts);
  answerQuestion = (msgId: string, answers: Record<string, QuestionAnswer>) => this.composer.answerQuestion(msgId, answers);
  note = (text: string) => this.core.system(text);
  /** Takes away the note of a message put back into the composer unsent. */
  dismissNotSent = () => this.core.set({ notSent: null });
  updateAttachments = (fn: (list: Attachment[]) => Attachment[]) => this.core.updateAttachments(fn);
  /** An attachment whose upload failed: gone from the composer, and from what it holds for other servers. */
  dropAttachment = (a: Attachment) => this.core.dropAttachment(a);

  // ---- service and conversations -----------------------------------------
  setServiceRunning = (running: boolean) => this.convs.setServiceRunning(running);
  loadContext = () => this.convs.loadContext();
  open = (id: string) => this.convs.open(id);
  newConversation = () => this.convs.newConversation();
  deleteConversation = (id: string) => this.convs.deleteConversation(id);
  dismissDeleteFailed = (id: string) => this.convs.dismissDeleteFailed(id);
  reloadSessions = () => this.convs.reloadSessions();
  togglePin = (id: string) => this.convs.togglePin(id);
  rename = (id: string, title: string) => this.convs.rename(id, title);
  handleWs = (event: string, data: unknown) => this.convs.handleWs(event, data);
  updateMessage = (msgId: string, fn: (m: Message) => Message) => this.core.updateMessage(msgId, fn);
  flushCache = () => this.core.flushCache();

  // ---- answers in flight ---------------------------------------------------
  stop = (convId = this.core.snap.activeId) => this.turns.stop(convId);
  skip = (convId = this.core.snap.activeId) => this.turns.skip(convId);
  insert = (convId: string, text: string) => this.turns.insert(convId, text);
  removeQueued = (convId: string, index: number) => this.core.removeQueued(convId, index);
  sendQueuedNow = (convId: string, index: number) => this.composer.sendQueuedNow(convId, index);
  editQueued = (convId: string, index: number) => this.composer.editQueued(convId, index);
  moveQueued = (convId: string, index: number, delta: -1 | 1) => this.composer.moveQueued(convId, index, delta);
  resume = () => this.turns.resume();

  dispose(): void {
    this.offConnection();
    this.offGeneration();
    this.core.flushCache();
    this.core.disposed = true;
    this.turns.dispose();
    this.core.subs.forEach((s) => s.dispose());
    this.convs.stopBusyPolling();
    this.core.listeners.clear();
  }
}

// Shapes of the chat view: conversations, messages and what a message carries.
export type Role = "user" | "assistant" | "system";
export type ConvStatus = "running" | "completed" | "error" | "idle";

export interface Conversation {
  id: string;
  title: string;
  lastMessage: string;
  timestamp: number;
  messageCount: number;
  status: ConvStatus;
  pinned?: boolean;
  titleGenerated?: boolean;
  agentProfileId?: string;
  endpointId?: string;
  /**
   * The server the conversation lives on ("local" or a remote's address), recorded when the entry
   * is made; its history and deletion go to that one only. Absent on entries kept from before.
   */
  server?: string;
}

export type AttachmentType = "image" | "video" | "voice" | "document" | "file";
export interface Attachment {
  type: AttachmentType;
  name: string;
  size: number;
  mimeType: string;
  url: string;
  previewUrl?: string;
}

export interface ToolCall {
  tool: string;
  args: Record<string, unknown>;
  /** "stopped": the answer ended while the tool ran. */
  status: "running" | "done" | "stopped";
  id?: string;
  result?: string;
}

export type ChainEntry =
  | { kind: "thinking"; content: string }
  | { kind: "text"; content: string }
  | { kind: "tool_start"; toolId: string; tool: string; args: Record<string, unknown>; description: string; status: "running" | "done" | "error" | "stopped" }
  | { kind: "tool_end"; toolId: string; tool: string; result: string; status: "done" | "error" }
  | { kind: "compressed"; beforeTokens: number; afterTokens: number };

export interface ChainGroup {
  iteration: number;
  entries: ChainEntry[];
  toolCalls: ToolCall[];
  hasThinking: boolean;
  durationMs: number;
  collapsed: boolean;
  thinkingText?: string;
}

export type PlanStepStatus = "pending" | "in_progress" | "completed" | "skipped" | "failed" | "cancelled";
export interface PlanStep {
  id: string;
  description: string;
  status: PlanStepStatus;
  result?: string;
}
export interface Plan {
  taskSummary: string;
  status: "in_progress" | "completed" | "failed" | "cancelled";
  steps: PlanStep[];
}

export interface AskOption {
  id: string;
  label: string;
}
export interface AskQuestion {
  id: string;
  prompt: string;
  options: AskOption[];
  allow_multiple?: boolean;
}
export interface AskUser {
  question: string;
  options?: AskOption[];
  questions?: AskQuestion[];
  answered?: boolean;
  answer?: string;
}

export interface Artifact {
  artifact_type: string;
  file_url?: string;
  path?: string;
  name?: string;
  caption?: string;
  size?: number;
}

export interface Message {
  id: string;
  role: Role;
  content: string;
  timestamp: number;
  streaming?: boolean;
  thinking?: string;
  thinkingChain?: ChainGroup[];
  toolCalls?: ToolCall[];
  plan?: Plan;
  askUser?: AskUser;
  artifacts?: Artifact[];
  agentName?: string;
  attachments?: Attachment[];
  /** The user stopped this answer. */
  stopped?: boolean;
  /** An error answer (refused request, broken stream, no reply): its text is no answer. */
  error?: boolean;
}

export interface SubAgent {
  agentId: string;
  status: "delegating" | "done" | "error";
  reason: string;
  startedAt: number;
}

export interface SubTask {
  name: string;
  icon?: string;
  status: "starting" | "running" | "completed" | "error" | "timeout" | "cancelled";
  iteration?: number;
  elapsed_s?: number;
  tools_executed?: number;
  tools_total?: number;
}

export interface Endpoint {
  name: string;
  model: string;
  health?: { status?: string };
}

export interface AgentProfile {
  id: string;
  name: string;
  icon?: string;
  preferred_endpoint?: string;
}

export interface Org {
  id: string;
  name: string;
  icon?: string;
  status?: string;
}

export type ThinkingMode = "auto" | "on" | "off";
export type ThinkingDepth = "low" | "medium" | "high";
export type DisplayMode = "flat" | "bubble";

/** Page-made identifiers: the time in ms, "-" and seven base-36 characters. */
export function makeId(now = Date.now(), rand: () => number = Math.random): string {
  let s = "";
  for (let i = 0; i < 7; i++) s += Math.floor(rand() * 36).toString(36);
  return `${now}-${s}`;
}

// One organisation command: POST, then progress lines from the event socket
// and polling of the command until it is done or failed.
import { t } from "../../i18n";
import { StaleAnswerError, isStale } from "../../service/backend/connection";
import { orgResultText, progressLine, quoteLines } from "./orgs";
import type { Org } from "./types";

export interface OrgCommandDeps {
  post(body: Record<string, unknown>): Promise<Record<string, unknown>>;
  poll(commandId: string): Promise<Record<string, unknown>>;
  onWs(handler: (event: string, data: unknown) => void): () => void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  now(): number;
  progress(text: string): void;
  finish(text: string): void;
  fail(text: string): void;
  /**
   * Whether the command is cut off: the page left the connection it was sent under, or the view
   * is gone. Polling then ends and the message keeps the progress so far (or `cutText`).
   */
  cut?(): boolean;
  cutText?: string;
}


export async function runOrgCommand(d: OrgCommandDeps, org: Org, node: string | null, content: string): Promise<void> {
  const lines: string[] = [];
  let lastProgress = d.now();
  let commandId: string | null = null;
  let settle: ((a: Record<string, unknown>) => void) | null = null;
  let reject: ((e: unknown) => void) | null = null;
  const show = () => d.progress(quoteLines(lines.slice(-8)));
  const add = (line: string) => {
    lines.push(line);
    lastProgress = d.now();
    show();
  };
  const off = d.onWs((event, data) => {
    const v = (data ?? {}) as Record<string, unknown>;
    if (v.org_id !== org.id) return;
    if (event === "org:command_done" && commandId && v.command_id === commandId) {
      settle?.(v);
      return;
    }
    const line = progressLine(event, v);
    if (line) add(line);
  });
  const timers: unknown[] = [];
  try {
    const first = await d.post({ content, target_node_id: node });
    let answer = first;
    if (typeof first.command_id === "string" && first.command_id) {
      commandId = first.command_id;
      answer = await new Promise<Record<string, unknown>>((resolve, rej) => {
        settle = resolve;
        reject = rej;
        const pollLoop = () => {
          timers.push(d.setTimeout(async () => {
            if (d.cut?.()) return rej(new StaleAnswerError());
            if (d.now() - lastProgress >= 60_000) add(t("chat.org.slow"));
            try {
              const st = await d.poll(commandId!);
              if (st.status === "done" || st.status === "error") return resolve(st);
            } catch {
              /* try again */
            }
            pollLoop();
          }, 5000));
        };
        pollLoop();
      });
    }
    d.finish(orgResultText(lines, org.name, answer));
  } catch (e) {
    if (isStale(e) || d.cut?.()) {
      d.finish(lines.length ? quoteLines(lines.slice(-8)) : (d.cutText ?? ""));
      return;
    }
    d.fail(t("chat.org.failed", { error: e instanceof Error ? e.message : String(e) }));
  } finally {
    void reject;
    off();
    timers.forEach((t) => d.clearTimeout(t));
  }
}

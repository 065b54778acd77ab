// What the composer holds belongs to the server it was typed on. The chat outlives connection
// changes, so at a change of server the composer's text, a message put back unsent with its note
// and the pending attachments are kept aside for the server left, and the composer shows what it
// held on the new server (nothing, the first time): nothing typed for one server shows on another,
// or goes there with the next send.
import type { ChatCore, Draft } from "./core";

/** What the composer holds now, or null when it holds nothing. */
function heldNow(core: ChatCore): Draft | null {
  const s = core.snap;
  if (!s.input && !s.notSent && !s.attachments.length) return null;
  return { input: s.input, notSent: s.notSent, attachments: s.attachments, activeId: s.activeId };
}

/**
 * The page moved from server `left` to the one now shown: the composer's draft is kept for `left`
 * and the new server's comes back. Returns the draft that came back (null: the composer is empty).
 */
export function swapDraft(core: ChatCore, left: string): Draft | null {
  const held = heldNow(core);
  if (held) core.drafts.set(left, held);
  else core.drafts.delete(left);
  const server = core.shownServer;
  const back = core.drafts.get(server) ?? null;
  core.drafts.delete(server);
  core.set({ notSent: back?.notSent ?? null, attachments: back?.attachments ?? [] });
  // Always put into the box, so that it holds nothing of the server left, whatever it showed.
  core.setInput(back?.input ?? "");
  return back;
}

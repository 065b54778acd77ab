// What an answer's stream events do beyond its own message: inserted user messages,
// agent switch notes, plans of earlier answers, sub-agent tracking, the theme and
// language, and the context figures.
import { interpolate } from "../../i18n";
import type { ChatCore, StreamRec } from "./core";
import type { StreamHooks } from "./stream";
import { delegatedAgents } from "./subagents";
import { trackerOf } from "./subagentLink";
import type { Painter } from "./turnPaint";
import { makeId, type Message } from "./types";

/** An inserted user message goes before the streaming assistant message. */
export function placeInsert(core: ChatCore, painter: Painter, rec: StreamRec, content: string, fromBackend: boolean): void {
  const i = rec.messages.findIndex((m) => m.id === rec.asst.id);
  if (i < 0) return;
  if (fromBackend) {
    const now = core.d.now();
    if (rec.messages.slice(0, i).some((m) => m.role === "user" && m.content === content && now - m.timestamp <= 10_000)) return;
    const j = rec.messages.findIndex((m, k) => k > i && m.role === "user" && m.content === content && now - m.timestamp <= 10_000);
    if (j >= 0) {
      const moved = rec.messages[j];
      const rest = rec.messages.filter((_, k) => k !== j);
      rec.messages = [...rest.slice(0, i), moved, ...rest.slice(i)];
      rec.dirty = true;
      painter.schedule();
      return;
    }
  }
  const msg: Message = { id: makeId(core.d.now()), role: "user", content, timestamp: core.d.now() };
  rec.messages = [...rec.messages.slice(0, i), msg, ...rec.messages.slice(i)];
  if (!fromBackend && rec.convId === core.snap.activeId) {
    core.set({ messages: rec.messages });
    return;
  }
  rec.dirty = true;
  painter.schedule();
}

export function streamHooks(core: ChatCore, painter: Painter, rec: StreamRec): StreamHooks {
  return {
    userInsert: (content) => placeInsert(core, painter, rec, content, true),
    completeEarlierPlans: () => {
      rec.messages = rec.messages.map((m) =>
        m.id !== rec.asst.id && m.plan && m.plan.status === "in_progress" ? { ...m, plan: { ...m.plan, status: "completed" } } : m);
    },
    uiPreference: (theme, lang) => core.d.uiPreference?.(theme, lang),
    agentSwitch: (name, reason) => {
      const note: Message = { id: makeId(core.d.now()), role: "system", content: interpolate(core.d.texts.agentSwitched, { name }) + (reason ? ` — ${reason}` : ""), timestamp: core.d.now() };
      const i = rec.messages.findIndex((m) => m.id === rec.asst.id);
      rec.messages = [...rec.messages.slice(0, i), note, ...rec.messages.slice(i)];
      rec.dirty = true;
      painter.schedule();
    },
    handoff: (agent, reason) => agent && trackerOf(core, rec.convId).start([agent], reason),
    toolStart: (tool, args) => {
      const reason = String(args.reason ?? args.task ?? args.description ?? "");
      trackerOf(core, rec.convId).start(delegatedAgents(tool, args, core.d.now()), reason);
    },
    toolEnd: (tool, isError) => {
      trackerOf(core, rec.convId).end(isError);
      if (tool === "create_agent" && !isError) (core.reloadProfiles ?? core.d.reloadProfiles)?.();
    },
    usage: (used, limit) => core.setContext(used, limit),
  };
}

// The sub-agent tracker of each conversation, fed by an answer's delegation
// tools and shown while its conversation is open.
import { StaleAnswerError, isCurrent } from "../../service/backend/connection";
import { enc, type ChatCore } from "./core";
import { SubAgentTracker } from "./subagents";
import type { SubTask } from "./types";

export function trackerOf(core: ChatCore, convId: string): SubAgentTracker {
  let t = core.subs.get(convId);
  if (!t) {
    const tracker = new SubAgentTracker({
      fetchTasks: async () => {
        // Polls of an answer asked under a connection the page has left are not sent.
        const stamp = core.turnStamps.get(convId);
        if (stamp && !isCurrent(stamp)) throw new StaleAnswerError();
        const r = await core.d.request(core.url(`/api/agents/sub-tasks?conversation_id=${enc(convId)}`));
        const v = (await r.json()) as unknown;
        return (Array.isArray(v) ? v : []) as SubTask[];
      },
      setTimeout: core.d.setTimeout,
      clearTimeout: core.d.clearTimeout,
      now: core.d.now,
      changed: () => {
        if (core.snap.activeId === convId) core.set({ subAgents: tracker.agents, subTasks: tracker.tasks });
      },
    });
    core.subs.set(convId, tracker);
    t = tracker;
  }
  return t;
}

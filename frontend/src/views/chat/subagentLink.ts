// The sub-agent tracker of each conversation, fed by an answer's delegation
// tools and shown while its conversation is open.
import { enc, type ChatCore } from "./core";
import { SubAgentTracker } from "./subagents";
import type { SubTask } from "./types";

export function trackerOf(core: ChatCore, convId: string): SubAgentTracker {
  let t = core.subs.get(convId);
  if (!t) {
    const tracker = new SubAgentTracker({
      fetchTasks: async () => {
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

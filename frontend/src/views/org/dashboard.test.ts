import { describe, expect, it } from "vitest";
import { nodeNamer, statusDistribution, taskFlow } from "./dashboard";

describe("the dashboard's figures", () => {
  const distributions: Array<[string, unknown, Array<[string, number]>]> = [
    ["known statuses in order", { busy: 2, idle: 3, frozen: 1 }, [["idle", 3], ["busy", 2], ["frozen", 1]]],
    ["zero counts left out, unknown statuses after", { idle: 0, error: 1, sleeping: 2 }, [["error", 1], ["sleeping", 2]]],
    ["no node_stats", undefined, []],
  ];
  it.each(distributions)("node status distribution: %s", (_n, nodeStats, want) => {
    expect(statusDistribution({ node_stats: nodeStats }).map((x) => [x.status, x.count])).toEqual(want);
  });

  it("groups the recent tasks by outcome, with the nodes' names", () => {
    const name = nodeNamer([{ id: "n1", role_title: "CTO" }, { id: "n2", role_title: " " }]);
    const flow = taskFlow(
      {
        recent_tasks: [
          { id: "t1", title: "Plan", status: "delivered", assignee_node_id: "n1" },
          { id: "t2", title: "Build", status: "in_progress", assignee_node_id: "n2" },
          { id: "t3", title: "Ship", status: "accepted" },
          { id: "t4", title: "Test", status: "rejected", assignee_node_id: "gone" },
          { id: "t5", title: "Wait", status: "timeout" },
          { id: "t6", title: "Draft", status: "todo" },
        ],
      },
      name,
    );
    expect(flow.map((f) => [f.outcome, f.tasks.map((x) => `${x.title}@${x.node}`)])).toEqual([
      ["delivered", ["Plan@CTO"]],
      ["accepted", ["Ship@"]],
      ["rejected", ["Test@gone"]],
      ["timedOut", ["Wait@"]],
      ["inProgress", ["Build@n2"]],
    ]);
  });
});

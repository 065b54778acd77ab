// The program cannot run inside Vitest: for page tests its bridge is a table of answers and an
// event registry. Install it before the page's modules load (they read it when they load).

/**
 * Puts the bridge of the window `windowLabel` in place: each command is answered from `answers()`
 * (`calls` lists them as they come).
 */
export function installAnswers(answers: () => Record<string, unknown>, calls?: string[], windowLabel = "main") {
  const events = new Map<string, Set<(p: unknown) => void>>();
  (window as unknown as { __BRIVOK__: unknown }).__BRIVOK__ = {
    windowLabel,
    events,
    invoke: async (name: string) => {
      calls?.push(name);
      if (name === "event:listen" || name === "event:unlisten") return null;
      const table = answers();
      if (!(name in table)) throw `command ${name} is not available in this build`;
      return table[name];
    },
    registerChannel: () => 1,
    unregisterChannel: () => {},
  };
  return events;
}

/** What the program answers at the desktop page's start on its default workspace, first run done (`more` beside it). */
export function startAnswers(more: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    is_first_run: false,
    get_platform_info: { os: "linux", arch: "x86_64", homeDir: "/h", brivokRootDir: "/h/.brivok" },
    list_workspaces: [{ id: "default", name: "默认", path: "/h/.brivok/workspaces/default", isCurrent: true }],
    get_current_workspace_id: "default",
    brivok_version: "",
    is_backend_auto_starting: false,
    ...more,
  };
}

// The program cannot run inside Vitest: for page tests its bridge is a table of answers and an
// event registry. Install it before the page's modules load (they read it when they load).

/** Puts the bridge in place: each command is answered from `answers()` (`calls` lists them as they come). */
export function installAnswers(answers: () => Record<string, unknown>, calls?: string[]) {
  const events = new Map<string, Set<(p: unknown) => void>>();
  (window as unknown as { __BRIVOK__: unknown }).__BRIVOK__ = {
    windowLabel: "main",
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

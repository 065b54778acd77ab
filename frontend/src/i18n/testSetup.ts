// Vitest: both text tables are there before any test runs, as they are in a
// page once its language was chosen.
//
// Node 21 and later have a navigator of their own whose language follows the
// machine's locale; tests in Node's environment run without one, as on Node 20,
// so the page's language never depends on the Node or the locale that runs them.
if (typeof window === "undefined" && "navigator" in globalThis) {
  Object.defineProperty(globalThis, "navigator", { value: undefined, configurable: true, writable: true });
}
const { loadLanguage } = await import("./index");
export {};
await Promise.all([loadLanguage("zh"), loadLanguage("en")]);

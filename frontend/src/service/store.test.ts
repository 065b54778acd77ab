import { describe, expect, it } from "vitest";
import { Store, connectionOf, initialServiceState, loadDraftPatch, type ServiceState } from "./store";

const state = (o: Partial<ServiceState>): ServiceState => ({ ...initialServiceState("local", ""), ...o });

describe("connection derived in one place", () => {
  const on = { running: true, pid: null, pidFile: "" };
  const cases: Array<[string, Partial<ServiceState>, boolean, { httpApiBase: string; shouldUseHttpApi: boolean }]> = [
    ["desktop local, stopped: the loopback base, files", { dataMode: "local", apiBaseUrl: "http://10.0.0.5:18901" }, true, { httpApiBase: "http://127.0.0.1:18901", shouldUseHttpApi: false }],
    ["desktop local, running: HTTP", { dataMode: "local", serviceStatus: on }, true, { httpApiBase: "http://127.0.0.1:18901", shouldUseHttpApi: true }],
    ["desktop remote: the remote base", { dataMode: "remote", apiBaseUrl: "http://10.0.0.5:18901" }, true, { httpApiBase: "http://10.0.0.5:18901", shouldUseHttpApi: true }],
    ["web page: its origin", { dataMode: "remote", apiBaseUrl: "" }, false, { httpApiBase: "https://page.example", shouldUseHttpApi: true }],
    ["mobile shell: the saved server", { dataMode: "remote", apiBaseUrl: "http://s:1" }, false, { httpApiBase: "http://s:1", shouldUseHttpApi: true }],
  ];
  it.each(cases)("%s", (_n, s, desktop, want) => {
    expect(connectionOf(state(s), desktop, "https://page.example")).toMatchObject(want);
  });
});

describe("draft loads", () => {
  it("keep edits on the same workspace, drop them on another, add the defaults", () => {
    const s = state({ envDraft: { A: "mine", B: "old" }, envEdited: ["A"], envLoadedFor: "ws1" });
    expect(loadDraftPatch(s, { A: "file", B: "file" }, "ws1")).toEqual({
      envDraft: { DESKTOP_ENABLED: "true", MCP_ENABLED: "true", A: "mine", B: "file" },
      envEdited: ["A"],
      envLoadedFor: "ws1",
      envReadError: null,
    });
    expect(loadDraftPatch(s, { C: "c" }, "ws2")).toEqual({
      envDraft: { DESKTOP_ENABLED: "true", MCP_ENABLED: "true", C: "c" },
      envEdited: [],
      envLoadedFor: "ws2",
      envReadError: null,
    });
  });
});

describe("store", () => {
  it("notifies subscribers of each change until they unsubscribe", () => {
    const st = new Store({ n: 0 });
    const seen: number[] = [];
    const off = st.subscribe(() => seen.push(st.get().n));
    st.set({ n: 1 });
    st.set((s) => ({ n: s.n + 1 }));
    off();
    st.set({ n: 9 });
    expect(seen).toEqual([1, 2]);
  });

  const OBJ = { running: false };
  it.each<[string, Record<string, unknown>, boolean]>([
    ["the same values", { n: 1, o: OBJ }, false],
    ["an empty patch", {}, false],
    ["a changed value", { n: 2 }, true],
    ["an equal but new object", { o: { ...OBJ } }, true],
    ["a key not there before", { extra: undefined }, true],
  ])("a patch with %s notifies: %s", (_name, patch, notifies) => {
    const st = new Store<Record<string, unknown>>({ n: 1, o: OBJ });
    const before = st.get();
    let calls = 0;
    st.subscribe(() => calls++);
    st.set(patch);
    expect(calls).toBe(notifies ? 1 : 0);
    expect(st.get() === before).toBe(!notifies);
  });
});

import { describe, expect, it } from "vitest";
import type { ConnectionRecord } from "./backend/connection";
import { Store, connectionOf, initialServiceState, loadDraftPatch, type ServiceState } from "./store";

const state = (o: Partial<ServiceState>): ServiceState => ({ ...initialServiceState(), ...o });

const record = (kind: ConnectionRecord["kind"], base: string): ConnectionRecord => ({
  kind,
  base,
  server: kind === "remote" ? base : kind,
  workspace: "",
  generation: 1,
  tokenIssuer: "",
  sessionEnded: false,
});

describe("connection derived in one place, from the record", () => {
  const on = { running: true, pid: null, pidFile: "" };
  const cases: Array<[string, ConnectionRecord, Partial<ServiceState>, boolean, { dataMode: string; apiBaseUrl: string; httpApiBase: string; shouldUseHttpApi: boolean }]> = [
    ["desktop local, stopped: the loopback base, files", record("local", "http://127.0.0.1:18901"), {}, true,
      { dataMode: "local", apiBaseUrl: "http://127.0.0.1:18901", httpApiBase: "http://127.0.0.1:18901", shouldUseHttpApi: false }],
    ["desktop local, running: HTTP", record("local", "http://127.0.0.1:18901"), { serviceStatus: on }, true,
      { dataMode: "local", apiBaseUrl: "http://127.0.0.1:18901", httpApiBase: "http://127.0.0.1:18901", shouldUseHttpApi: true }],
    ["desktop remote: the remote base", record("remote", "http://10.0.0.5:18901"), {}, true,
      { dataMode: "remote", apiBaseUrl: "http://10.0.0.5:18901", httpApiBase: "http://10.0.0.5:18901", shouldUseHttpApi: true }],
    ["desktop, none in use, the local backend marked running: no HTTP", record("none", "http://127.0.0.1:18901"), { serviceStatus: on }, true,
      { dataMode: "local", apiBaseUrl: "http://127.0.0.1:18901", httpApiBase: "http://127.0.0.1:18901", shouldUseHttpApi: false }],
    ["web page: its origin", record("remote", ""), {}, false,
      { dataMode: "remote", apiBaseUrl: "", httpApiBase: "https://page.example", shouldUseHttpApi: true }],
    ["web page before its login: none", record("none", ""), { serviceStatus: on }, false,
      { dataMode: "remote", apiBaseUrl: "", httpApiBase: "https://page.example", shouldUseHttpApi: false }],
    ["mobile shell: the saved server", record("remote", "http://s:1"), {}, false,
      { dataMode: "remote", apiBaseUrl: "http://s:1", httpApiBase: "http://s:1", shouldUseHttpApi: true }],
  ];
  it.each(cases)("%s", (_n, r, s, desktop, want) => {
    expect(connectionOf(state(s), desktop, "https://page.example", r)).toEqual(want);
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

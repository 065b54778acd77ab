import { describe, expect, it } from "vitest";
import { VIEWS, entryVisible, hashParam, parseHash, viewDef, viewToHash, workspaceIdFromName } from "./routes";
import { venvDirOf } from "../service/store";
import { lanAddress } from "./TopBar";

describe("route rule", () => {
  const cases: Array<[string, unknown]> = [
    ["#/chat", { view: "chat" }],
    ["#chat", { view: "chat" }],
    ["#/token-stats", { view: "token_stats" }],
    ["#/org-editor", { view: "org_editor" }],
    ["#/org-editor?org=o1", { view: "org_editor" }],
    ["#/agent-manager", { view: "agent_manager" }],
    ["#/agent-store", { view: "agent_store" }],
    ["#/skill-store", { view: "skill_store" }],
    ["#/status", { view: "status" }],
    ["#/identity", { view: "identity" }],
    ["#/docs", { view: "docs" }],
    ["#/wizard", { view: "wizard" }],
    ["#/config/tools", { view: "wizard", step: "tools" }],
    ["#/config/advanced", { view: "wizard", step: "advanced" }],
    ["#/config/nope", null],
    ["#/config/", null],
    ["#/token_stats", null],
    ["#/onboarding", null],
    ["#//chat", null],
    ["#/", null],
    ["", null],
    ["#/unknown", null],
  ];
  it.each(cases)("%s", (hash, want) => expect(parseHash(hash)).toEqual(want));

  it("reads what the hash asks a view to open", () => {
    expect(hashParam("#/org-editor?org=o%201", "org")).toBe("o 1");
    expect(hashParam("#/org-editor", "org")).toBeNull();
  });

  it("every routed view maps back to the hash that selects it", () => {
    for (const v of VIEWS) expect(parseHash(viewToHash(v.id)!)).toEqual({ view: v.id });
    expect(viewToHash("wizard", "im")).toBe("#/config/im");
    expect(viewToHash("onboarding")).toBeNull();
  });
});

describe("sidebar visibility", () => {
  const base = { disabledViews: [] as string[], multiAgentEnabled: false, storeVisible: false };
  const vis = (id: Parameters<typeof viewDef>[0], o = {}) => entryVisible(viewDef(id)!, { ...base, ...o });
  it("switched-off entries: hidden, dimmed (still listed) or always listed", () => {
    expect(vis("skills", { disabledViews: ["skills"] })).toBe(false);
    expect(vis("scheduler", { disabledViews: ["scheduler"] })).toBe(true);
    expect(vis("chat", { disabledViews: ["chat"] })).toBe(true);
  });
  it("multi-agent and store entries", () => {
    expect(vis("dashboard")).toBe(false);
    expect(vis("dashboard", { multiAgentEnabled: true })).toBe(true);
    expect(vis("skill_store")).toBe(false);
    expect(vis("skill_store", { storeVisible: true })).toBe(true);
  });
});

describe("quick workspace id", () => {
  const cases: Array<[string, string]> = [
    ["My WS!", "my_ws"],
    ["__a b__", "a_b"],
    ["Prod-1", "prod-1"],
    ["x".repeat(40), "x".repeat(32)],
    ["工作区", "ws_1700000000000"],
    ["___", "ws_1700000000000"],
    ["-_-", "ws_1700000000000"],
  ];
  it.each(cases)("%s -> %s", (name, want) => expect(workspaceIdFromName(name, 1700000000000)).toBe(want));
});

describe("helpers", () => {
  it("venvDir keeps the root's separator style", () => {
    expect(venvDirOf("/home/u/.brivok/")).toBe("/home/u/.brivok/venv");
    expect(venvDirOf("C:\\Users\\u\\.brivok\\")).toBe("C:\\Users\\u\\.brivok\\venv");
    expect(venvDirOf("")).toBe("");
  });
  it("LAN address for other devices", () => {
    expect(lanAddress("192.168.1.5", "http://127.0.0.1:18950")).toBe("http://192.168.1.5:18950/web");
    expect(lanAddress("192.168.1.5", "")).toBe("http://192.168.1.5:18901/web");
    for (const ip of ["127.0.0.1", "::1", "localhost", "", null, 5]) expect(lanAddress(ip, "")).toBeNull();
  });
});

import { PASSWORD_ALPHABET, randomPassword, webPasswordShown } from "./WebPasswordPanel";

describe("web access password panel", () => {
  it.each([
    { where: "desktop, local, running", desktop: true, mode: "local" as const, running: true, shown: true },
    { where: "desktop, local, stopped", desktop: true, mode: "local" as const, running: false, shown: false },
    { where: "desktop connected to a remote service", desktop: true, mode: "remote" as const, running: true, shown: false },
    { where: "web page", desktop: false, mode: "remote" as const, running: true, shown: false },
  ])("$where: shown $shown", ({ desktop, mode, running, shown }) => {
    expect(webPasswordShown(desktop, mode, running)).toBe(shown);
  });
});

describe("random web password", () => {
  it("16 characters from the 54-character set; bytes above the last full multiple are skipped", () => {
    expect(PASSWORD_ALPHABET).toHaveLength(54);
    expect(/[ILOilo01]/.test(PASSWORD_ALPHABET)).toBe(false);
    // 216 = 4 * 54: bytes 216..255 would bias the draw and are rejected.
    let calls = 0;
    const bytes = (n: number) => {
      const first = calls++ === 0;
      return Uint8Array.from({ length: n }, (_, i) => (first && i < 8 ? 250 : i));
    };
    const pw = randomPassword(bytes);
    expect(pw).toBe(PASSWORD_ALPHABET.slice(8, 24));
    for (let i = 0; i < 50; i++) expect(randomPassword()).toMatch(/^[A-HJKMNP-Za-hjkmnp-z2-9]{16}$/);
  });
});

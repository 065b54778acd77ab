import { describe, expect, it, vi } from "vitest";
import { getToasts } from "../../platform/notify";
import type { ConnectionRecord } from "../../service/backend";
import { isOn, windowServerOf } from "../../service/windowServer";
import { hashParam } from "../../shell/routes";
import { orgNotify, popupUrl } from "./OrgEditorHost";

describe("the organisation pop-up", () => {
  const urls: Array<[string, string | null, string | null, string]> = [
    ["local", "o1", "local", "tauri://x/index.html#/org-editor?org=o1&server=local"],
    ["connected to a remote", "o 1", "http://10.0.0.5:18901", "tauri://x/index.html#/org-editor?org=o+1&server=http%3A%2F%2F10.0.0.5%3A18901"],
    ["no organisation open", null, null, "tauri://x/index.html#/org-editor"],
  ];
  it.each(urls)("address, %s", (_n, org, server, want) => {
    expect(popupUrl("tauri://x/index.html?a=1#/status", org, server)).toBe(want);
  });

  // The address's server counts only on the window's own connection: the window connects to it first.
  const remote = (server: string) => ({ kind: "remote", server, base: server }) as ConnectionRecord;
  const local = { kind: "local", server: "local", base: "http://127.0.0.1:18901" } as ConnectionRecord;
  const none = { kind: "none", server: "none", base: "http://127.0.0.1:18901" } as ConnectionRecord;
  const servers: Array<[string, string, ConnectionRecord, boolean | null]> = [
    ["the window's remote", "#/org-editor?org=o1&server=http%3A%2F%2F10.0.0.5%3A18901", remote("http://10.0.0.5:18901"), true],
    ["the window's remote, with a trailing slash", "#/org-editor?server=http%3A%2F%2F10.0.0.5%3A18901%2F", remote("http://10.0.0.5:18901"), true],
    ["the window's remote, typed without a scheme", "#/org-editor?server=10.0.0.5%3A18901", remote("http://10.0.0.5:18901"), true],
    ["another server than the window's", "#/org-editor?server=http%3A%2F%2Fevil.example", remote("http://10.0.0.5:18901"), false],
    ["a remote, the window on the local backend", "#/org-editor?server=http%3A%2F%2F10.0.0.5%3A18901", local, false],
    ["the local backend, the window on it", "#/org-editor?server=local", local, true],
    ["the local backend, the window on a remote", "#/org-editor?server=local", remote("http://10.0.0.5:18901"), false],
    ["a remote, no service in use", "#/org-editor?server=http%3A%2F%2F10.0.0.5%3A18901", none, false],
    ["no server asked", "#/org-editor?org=o1", remote("http://10.0.0.5:18901"), null],
  ];
  it.each(servers)("server, %s", (_n, hash, record, want) => {
    const s = windowServerOf(hashParam(hash, "server"));
    expect(s && isOn(s, record)).toBe(want);
  });
});

describe("organisation toasts", () => {
  const kinds: Array<["success" | "error"]> = [["success"], ["error"]];
  it.each(kinds)("a %s toast goes after 3 s", async (kind) => {
    vi.useFakeTimers();
    try {
      orgNotify[kind]("已保存");
      expect(getToasts().map((x) => x.text)).toEqual(["已保存"]);
      vi.advanceTimersByTime(2999);
      expect(getToasts()).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(getToasts()).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

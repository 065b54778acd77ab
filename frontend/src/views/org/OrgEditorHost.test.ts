import { describe, expect, it, vi } from "vitest";
import { getToasts } from "../../platform/notify";
import { orgNotify, popupServer, popupUrl } from "./OrgEditorHost";

describe("the organisation pop-up", () => {
  const urls: Array<[string, string | null, string | null, string]> = [
    ["local", "o1", null, "tauri://x/index.html#/org-editor?org=o1"],
    ["connected to a remote", "o 1", "http://10.0.0.5:18901", "tauri://x/index.html#/org-editor?org=o+1&server=http%3A%2F%2F10.0.0.5%3A18901"],
    ["no organisation open", null, null, "tauri://x/index.html#/org-editor"],
  ];
  it.each(urls)("address, %s", (_n, org, remote, want) => {
    expect(popupUrl("tauri://x/index.html?a=1#/status", org, remote)).toBe(want);
  });

  // The pop-up takes the address's server only when it is the remote its opener connected to.
  const servers: Array<[string, string, string, string | null]> = [
    ["the stored remote", "#/org-editor?org=o1&server=http%3A%2F%2F10.0.0.5%3A18901", "http://10.0.0.5:18901", "http://10.0.0.5:18901"],
    ["the stored remote with a trailing slash", "#/org-editor?server=http%3A%2F%2F10.0.0.5%3A18901%2F", "http://10.0.0.5:18901/", "http://10.0.0.5:18901"],
    ["another server", "#/org-editor?server=http%3A%2F%2Fevil.example", "http://10.0.0.5:18901", null],
    ["no stored remote", "#/org-editor?server=http%3A%2F%2F10.0.0.5%3A18901", "", null],
    ["no server asked", "#/org-editor?org=o1", "http://10.0.0.5:18901", null],
  ];
  it.each(servers)("server, %s", (_n, hash, remembered, want) => {
    expect(popupServer(hash, remembered)).toBe(want);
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

import { describe, expect, it } from "vitest";
import { popupServer, popupUrl } from "./OrgEditorHost";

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

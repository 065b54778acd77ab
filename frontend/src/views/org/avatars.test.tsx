// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { mount, remount } from "../../ui/testMount";
import { setLanguage } from "../../i18n";
import { AvatarBase, avatarUrl, OrgAvatar, PRESET_AVATARS } from "./avatars";
import { defaultNode, type OrgNode } from "./graph";
import { NodePanel } from "./NodePanel";
import type { OrgApi } from "./api";

setLanguage("en");

describe("OrgAvatar", () => {
  it.each([
    ["an uploaded image", "/api/orgs/avatars/ab12.png", "img"],
    ["an absolute image URL", "http://127.0.0.1:18901/a.webp", "img"],
    ["a preset id", "preset-code", "preset"],
    ["an unknown preset id", "preset-unknown", "fallback"],
    ["no avatar", null, "fallback"],
    ["a script URL", "javascript:alert(1)", "fallback"],
    ["inline SVG markup", "<svg onload=alert(1)>", "fallback"],
  ])("%s", async (_name, src, kind) => {
    const host = await mount(<OrgAvatar src={src} />);
    expect(!!host.querySelector("img")).toBe(kind === "img");
    expect(!!host.querySelector(".org-avatar-preset")).toBe(kind === "preset");
    if (kind === "img") expect(host.querySelector("img")!.getAttribute("src")).toBe(src);
    expect(host.innerHTML).not.toContain("alert");
  });

  it("an uploaded avatar's path loads from the backend, not from the page's own origin", async () => {
    const host = await mount(
      <AvatarBase.Provider value="http://127.0.0.1:18901">
        <OrgAvatar src="/api/orgs/avatars/ab12.png" />
      </AvatarBase.Provider>,
    );
    expect(host.querySelector("img")!.getAttribute("src")).toBe("http://127.0.0.1:18901/api/orgs/avatars/ab12.png");
  });

  it.each([
    ["/api/orgs/avatars/a.png", "http://10.0.0.5:18901/", "http://10.0.0.5:18901/api/orgs/avatars/a.png"],
    ["https://cdn.example/a.png", "http://127.0.0.1:18901", "https://cdn.example/a.png"],
    ["data:image/png;base64,AAAA", "http://127.0.0.1:18901", "data:image/png;base64,AAAA"],
    ["//elsewhere/a.png", "http://127.0.0.1:18901", "//elsewhere/a.png"],
    ["/a.png", "", "/a.png"],
  ])("avatarUrl(%s, %s)", (src, base, want) => expect(avatarUrl(src, base)).toBe(want));

  it("preset ids are unique", () => {
    expect(new Set(PRESET_AVATARS.map((a) => a.id)).size).toBe(PRESET_AVATARS.length);
  });
});

describe("the node panel's preset avatars", () => {
  it("choosing a preset stores its id and commits; the chosen one is marked", async () => {
    let node: OrgNode = defaultNode({ id: "node_1", role_title: "Writer" });
    const commits: Array<string | null> = [];
    const render = () => (
      <NodePanel
        orgId="org_1"
        node={node}
        api={{} as OrgApi}
        live={false}
        liveData={null}
        choices={{ mcp: [], skills: [], profiles: [] }}
        patch={(p) => (node = { ...node, ...p })}
        commit={() => commits.push(node.avatar)}
        talk={() => {}}
        error={() => {}}
      />
    );
    const host = await mount(render());
    const options = host.querySelectorAll<HTMLButtonElement>("[data-avatar]");
    expect(options.length).toBe(PRESET_AVATARS.length);
    await act(async () => options[3].click());
    expect(commits).toEqual([PRESET_AVATARS[3].id]);
    expect(node.avatar).toBe(PRESET_AVATARS[3].id);
    await remount(host, render());
    const checked = [...host.querySelectorAll("[data-avatar][aria-checked=true]")].map((b) => b.getAttribute("data-avatar"));
    expect(checked).toEqual([PRESET_AVATARS[3].id]);
  });
});

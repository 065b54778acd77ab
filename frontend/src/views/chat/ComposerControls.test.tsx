// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { mount } from "../../ui/testMount";
import { ComposerControls } from "./ComposerControls";
import type { Composer } from "./controller";
import type { Endpoint } from "./types";

setLanguage("zh");

const composer = (endpoint: string): Composer => ({
  endpoint, planMode: false, thinkingMode: "auto", thinkingDepth: "medium", agentProfile: "default", orgMode: false, orgId: null, orgNode: null,
});

describe("the model picker's label", () => {
  // The endpoint list arrives a moment after the page: a chosen endpoint never reads as automatic meanwhile.
  const cases: Array<[string, string, Endpoint[], string]> = [
    ["a chosen endpoint before the list has loaded", "ep2", [], "ep2"],
    ["a chosen endpoint in the list", "ep2", [{ name: "ep1", model: "m1" }, { name: "ep2", model: "m2" }], "m2"],
    ["automatic choice", "auto", [{ name: "ep1", model: "m1" }], "自动选择模型"],
  ];
  it.each(cases)("%s", async (_n, endpoint, endpoints, want) => {
    const host = await mount(<ComposerControls composer={composer(endpoint)} endpoints={endpoints} profiles={[]} orgs={[]} multiAgent={false} set={() => {}} />);
    expect(host.querySelector("[data-testid=chat-endpoint]")!.textContent!.trim()).toBe(want);
  });
});

import { describe, expect, it } from "vitest";
import { IM_KEYS } from "../../service/envKeys";
import { PLATFORMS } from "../../service/imPlatforms";
import { IM_CREDENTIALS } from "./imCredentials";

describe("the wizard's IM credentials panel", () => {
  it("covers every platform the IM step offers, once", () => {
    expect(IM_CREDENTIALS.map((c) => c.platform).sort()).toEqual(PLATFORMS.map((p) => p.id).sort());
  });

  it.each(IM_CREDENTIALS.map((c) => [c.platform, c] as const))("%s: its keys are IM keys the install saves, with a secret", (_id, c) => {
    for (const k of [c.enabled, ...c.fields.map(([k]) => k)]) expect(IM_KEYS).toContain(k);
    expect(c.fields.some(([, secret]) => secret)).toBe(true);
  });
});

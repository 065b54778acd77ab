// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { t } from "../../i18n";
import { mount } from "../../ui/testMount";
import { InstalledList, type InstalledListProps } from "./InstalledList";

const props = (p: Partial<InstalledListProps>): InstalledListProps => ({
  skills: [], enabled: {}, changed: false, highlight: null, lang: "zh",
  deps: {} as InstalledListProps["deps"],
  ctx: { serviceRunning: false, isDesktop: true, dataMode: "local", workspaceId: "ws1", venvDir: "/r/venv" },
  envDraft: {}, onEnvChange: () => {}, onSaveEnvKeys: async () => {}, setEnabled: () => {}, onDiscard: () => {}, onSaved: () => {},
  onBanner: () => {}, onEdit: () => {}, onUninstall: () => {}, onRetry: () => {}, ...p,
});

describe("the installed list without skills", () => {
  it.each<[string, Partial<InstalledListProps>, string]>([
    ["read, none installed", {}, "skills.empty"],
    ["not readable", { unknown: true }, "skills.unknown"],
  ])("%s", async (_n, p, key) => {
    const host = await mount(<InstalledList {...props(p)} />);
    expect(host.textContent).toContain(t(key as "skills.empty"));
  });
});

// @vitest-environment happy-dom
import { act, useState } from "react";
import { mount } from "../../ui/testMount";
import { describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import type { ConfigPageProps } from "../../ui/configFields";
import { AdvancedStep } from "./AdvancedStep";
import { settleBeforeSave } from "./ConfigView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
setLanguage("zh");

/** The step with the draft held in page state, as the store would hold it; `seen` is every draft written. */
async function mountStep(initial: Record<string, string>) {
  const box = { draft: { ...initial } };
  function Page() {
    const [draft, setDraft] = useState(box.draft);
    const env = {
      secretShown: {},
      get envDraft() {
        return box.draft;
      },
      setKey: (k: string, v: string) => {
        box.draft = { ...box.draft, [k]: v };
        setDraft(box.draft);
      },
    };
    const cp = {
      view: { shouldUseHttpApi: false, httpApiBase: "http://127.0.0.1:18901", currentWorkspaceId: "default" },
      env,
      envDraft: draft,
      controller: { request: async () => new Response("{}") },
    } as unknown as ConfigPageProps;
    return <AdvancedStep {...cp} />;
  }
  const host = await mount(<Page />);
  return { host, box };
}

function type(el: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("advanced step: scheduled backups", () => {
  it.each([
    ["", "12", "12"],
    ["", "", "5"],
    ["", "0", "1"],
    ["", "250", "100"],
  ])("the kept-backups field cleared and typed %j→%j holds the typing and settles on leaving to %s", async (cleared, typed, settled) => {
    const s = await mountStep({ BACKUP_MAX_BACKUPS: "5" });
    const input = s.host.querySelector<HTMLInputElement>('input[data-key="BACKUP_MAX_BACKUPS"]')!;
    await act(async () => type(input, cleared));
    expect(s.box.draft.BACKUP_MAX_BACKUPS).toBe(cleared);
    expect(input.value).toBe(cleared);
    await act(async () => type(input, typed));
    expect(s.box.draft.BACKUP_MAX_BACKUPS).toBe(typed);
    await act(async () => input.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(s.box.draft.BACKUP_MAX_BACKUPS).toBe(settled);
  });

  it("a kept-backups value typed but not left is settled by the save", async () => {
    const env = { envDraft: { BACKUP_MAX_BACKUPS: "", LOG_LEVEL: "INFO" } as Record<string, string>, setKey: (k: string, v: string) => (env.envDraft = { ...env.envDraft, [k]: v }) };
    settleBeforeSave("advanced", env);
    expect(env.envDraft).toEqual({ BACKUP_MAX_BACKUPS: "5", LOG_LEVEL: "INFO" });
    const other = { envDraft: { BACKUP_MAX_BACKUPS: "" } as Record<string, string>, setKey: () => {} };
    settleBeforeSave("im", other);
    expect(other.envDraft).toEqual({ BACKUP_MAX_BACKUPS: "" });
  });

  it.each([
    [undefined, "0 2 * * *"],
    ["0 2 * * 0", "0 2 * * 0"],
  ])("choosing custom keeps the schedule %j in force and opens its field", async (cron, shown) => {
    const s = await mountStep({ BACKUP_ENABLED: "true", ...(cron ? { BACKUP_CRON: cron } : {}) });
    const select = s.host.querySelector<HTMLSelectElement>('select[data-key="BACKUP_CRON"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(select, "custom");
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(s.box.draft.BACKUP_CRON).toBe(cron);
    expect(select.value).toBe("custom");
    const text = s.host.querySelector<HTMLInputElement>('input[data-key="BACKUP_CRON_TEXT"]')!;
    expect(text.value).toBe(shown);
    await act(async () => type(text, "0 3 * * 1-5"));
    expect(s.box.draft.BACKUP_CRON).toBe("0 3 * * 1-5");
    expect(select.value).toBe("custom");
  });
});

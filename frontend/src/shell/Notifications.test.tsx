// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { setLanguage, t } from "../i18n";
import { askConfirm } from "../platform/notify";
import { mount } from "../ui/testMount";
import { ConfirmDialog } from "./Notifications";

setLanguage("zh");

describe("confirm dialog", () => {
  it("focuses cancel, never the destructive button; Enter on it confirms nothing and focus returns", async () => {
    await mount(<ConfirmDialog />);
    const opener = document.createElement("button");
    opener.textContent = "恢复出厂设置";
    document.body.appendChild(opener);
    opener.focus();
    const focused: string[] = [];
    document.addEventListener("focusin", (e) => focused.push((e.target as HTMLElement).textContent ?? ""));
    const confirmed: string[] = [];
    await act(async () => askConfirm("确定要恢复出厂设置吗？", () => void confirmed.push("reset")));
    expect((document.activeElement as HTMLElement).textContent).toBe(t("common.cancel"));
    expect(focused).not.toContain(t("common.confirm"));
    // Enter activates the focused button.
    await act(async () => (document.activeElement as HTMLElement).click());
    expect(confirmed).toEqual([]);
    expect(document.querySelector("#confirm-dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

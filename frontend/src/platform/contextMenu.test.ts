// @vitest-environment happy-dom
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import { installContextMenu, installExternalLinks, markContextMenuHandled, menuItems } from "./contextMenu";

beforeAll(() => setLanguage("zh"));

afterEach(() => {
  document.body.innerHTML = "";
});

describe("context menu items", () => {
  it("an empty input gets four items with cut and copy disabled", () => {
    const input = document.createElement("input");
    document.body.appendChild(input);
    const items = menuItems(input, "");
    expect(items.map((i) => [i.label, i.disabled])).toEqual([
      ["剪切", true],
      ["复制", true],
      ["粘贴", false],
      ["全选", false],
    ]);
  });

  it("editable content and text areas are editable; a selection enables cut and copy", () => {
    const div = document.createElement("div");
    div.contentEditable = "true";
    const inner = document.createElement("span");
    div.appendChild(inner);
    const ta = document.createElement("textarea");
    document.body.append(div, ta);
    expect(menuItems(ta, "abc").map((i) => i.disabled)).toEqual([false, false, false, false]);
    expect(menuItems(inner, "").length).toBe(4);
  });

  it("plain text: only copy with a selection, nothing without; a checkbox is not editable", () => {
    const p = document.createElement("p");
    const box = document.createElement("input");
    box.type = "checkbox";
    document.body.append(p, box);
    expect(menuItems(p, "  ")).toEqual([]);
    expect(menuItems(p, "hello").map((i) => i.label)).toEqual(["复制"]);
    expect(menuItems(box, "")).toEqual([]);
  });

  it("the menu opens at the pointer, a key press closes it, a handled event shows none", () => {
    installContextMenu();
    const input = document.createElement("input");
    document.body.appendChild(input);
    const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 10, clientY: 20 });
    input.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    const menu = document.querySelector(".ctx-menu") as HTMLElement;
    expect(menu.querySelectorAll("button")).toHaveLength(4);
    expect(menu.style.zIndex).toBe("99999");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(document.querySelector(".ctx-menu")).toBeNull();

    input.addEventListener("contextmenu", (e) => markContextMenuHandled(e), { once: true });
    input.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    expect(document.querySelector(".ctx-menu")).toBeNull();
  });
});

describe("external links", () => {
  it("outside links go to openExternalUrl's fallback; own links navigate normally", () => {
    installExternalLinks();
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    const ext = document.createElement("a");
    ext.href = "https://brivok.com/x";
    const inner = document.createElement("span");
    ext.appendChild(inner);
    const own = document.createElement("a");
    own.href = window.location.origin + "/#/status";
    document.body.append(ext, own);
    const e1 = new MouseEvent("click", { bubbles: true, cancelable: true });
    inner.dispatchEvent(e1);
    expect(e1.defaultPrevented).toBe(true);
    expect(open).toHaveBeenCalledWith("https://brivok.com/x", "_blank", "noopener,noreferrer");
    const e2 = new MouseEvent("click", { bubbles: true, cancelable: true });
    own.dispatchEvent(e2);
    expect(open).toHaveBeenCalledTimes(1);
    open.mockRestore();
  });
});

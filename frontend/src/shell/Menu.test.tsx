// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { mount } from "../ui/testMount";
import { Menu } from "./Menu";

function key(el: Element, k: string) {
  act(() => { el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true })); });
}

async function menu(chosen: string[]) {
  const host = await mount(
    <Menu label="Theme">
      {(close) => ["a", "b", "c"].map((v) => (
        <button key={v} type="button" className="menu-item" aria-checked={v === "b"} onClick={() => { chosen.push(v); close(); }}>{v}</button>
      ))}
    </Menu>,
  );
  const button = host.querySelector<HTMLButtonElement>(".menu > button")!;
  return { host, button, items: () => [...host.querySelectorAll<HTMLButtonElement>(".menu-item")] };
}

describe("top-bar menu by keyboard", () => {
  it("opens on the checked item, moves with the arrows, chooses with Enter and gives the focus back", async () => {
    const chosen: string[] = [];
    const { button, items } = await menu(chosen);
    button.focus();
    key(button, "ArrowDown");
    expect(document.activeElement?.textContent).toBe("b");
    const moves: Array<[string, string]> = [["ArrowDown", "c"], ["ArrowDown", "a"], ["ArrowUp", "c"], ["Home", "a"], ["End", "c"]];
    for (const [k, want] of moves) {
      key(document.activeElement!, k);
      expect(document.activeElement?.textContent).toBe(want);
    }
    act(() => (document.activeElement as HTMLButtonElement).click()); // Enter on a button clicks it
    expect(chosen).toEqual(["c"]);
    expect(items()).toEqual([]);
    expect(document.activeElement).toBe(button);
  });

  it("closes with Esc and gives the focus back to its button", async () => {
    const { button, items } = await menu([]);
    act(() => button.click());
    expect(button.getAttribute("aria-expanded")).toBe("true");
    key(document.activeElement!, "Escape");
    expect(items()).toEqual([]);
    expect(document.activeElement).toBe(button);
    expect(button.getAttribute("aria-expanded")).toBe("false");
  });
});

// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { mount } from "./testMount";
import { rowButton } from "./rowButton";

const key = (el: Element, k: string) =>
  act(async () => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true })));

describe("a clickable row", () => {
  it("is focusable and opens on Enter and Space, not on other keys or keys inside its own controls", async () => {
    const opened: string[] = [];
    const host = await mount(
      <ul>
        <li {...rowButton(() => opened.push("row"))} data-row>
          <span>Acme</span>
          <button type="button" onClick={(e) => (e.stopPropagation(), opened.push("delete"))}>x</button>
        </li>
      </ul>,
    );
    const row = host.querySelector("[data-row]")!;
    expect(row.getAttribute("role")).toBe("button");
    expect(row.getAttribute("tabindex")).toBe("0");
    for (const k of ["Enter", " ", "a", "Tab"]) await key(row, k);
    await key(host.querySelector("button")!, "Enter");
    expect(opened).toEqual(["row", "row"]);
  });
});

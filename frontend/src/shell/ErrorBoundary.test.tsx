// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { mount } from "../ui/testMount";
import { ErrorBoundary, describeError } from "./ErrorBoundary";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Broken(): never {
  throw new TypeError("boom");
}

describe("error boundary", () => {
  it("error text", () => {
    const e = new TypeError("x");
    e.stack = "at a";
    expect(describeError(e, "UA")).toBe("TypeError: x\n\nStack:\nat a\n\nUserAgent: UA");
    expect(describeError({}, "UA")).toBe("Error: (no message)\n\nStack:\n\n\nUserAgent: UA");
  });

  it("a render failure shows the fallback and its button reloads", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const reload = vi.fn();
    Object.defineProperty(window, "location", { value: { ...window.location, reload }, configurable: true });
    const host = await mount(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(host.textContent).toContain("Something went wrong");
    expect(host.querySelector("pre")?.textContent).toContain("TypeError: boom");
    const btn = [...host.querySelectorAll("button")].find((b) => b.textContent === "Reload Application")!;
    btn.click();
    expect(reload).toHaveBeenCalledTimes(1);
  });
});

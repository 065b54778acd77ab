// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { mount } from "../ui/testMount";
import { useLayout } from "./useLayout";

let layout!: ReturnType<typeof useLayout>;
function Probe() {
  layout = useLayout();
  return null;
}

async function resizeTo(width: number) {
  await act(async () => {
    (window as unknown as { innerWidth: number }).innerWidth = width;
    window.dispatchEvent(new Event("resize"));
  });
}

describe("mobile sidebar", () => {
  const cases = [
    { name: "a resize inside the mobile layout keeps it open", widths: [700, 420], open: true },
    { name: "leaving the mobile layout closes it", widths: [700, 1200], open: false },
    { name: "leaving and coming back keeps it closed", widths: [1200, 500], open: false },
  ];
  it.each(cases)("$name", async ({ widths, open }) => {
    (window as unknown as { innerWidth: number }).innerWidth = 600;
    await mount(<Probe />);
    expect(layout.isMobile).toBe(true);
    await act(async () => layout.setMobileOpen(true));
    for (const w of widths) await resizeTo(w);
    expect(layout.mobileOpen).toBe(open);
  });
});

// @vitest-environment happy-dom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { mount, remount } from "../../ui/testMount";
import { useFeedbackOpen } from "./openState";

let setOpen: (v: boolean) => void = () => {};
function Probe({ running }: { running: boolean }) {
  const [open, set] = useFeedbackOpen(running);
  setOpen = set;
  return <span data-open={String(open)} />;
}

describe("the feedback dialog's open flag", () => {
  it("closed because the service stopped, it does not reopen when the service comes back", async () => {
    const host = await mount(<Probe running />);
    const state = () => host.querySelector("span")!.dataset.open;
    await act(async () => setOpen(true));
    expect(state()).toBe("true");
    await remount(host, <Probe running={false} />);
    expect(state()).toBe("false");
    await remount(host, <Probe running />);
    expect(state()).toBe("false");
    await act(async () => setOpen(true));
    expect(state()).toBe("true");
  });
});

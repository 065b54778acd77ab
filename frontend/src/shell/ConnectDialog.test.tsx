// @vitest-environment happy-dom
// The remote-connect dialog: what the user types is the address the page stores and asks.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { ConnectDialog } from "./Connection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

async function confirm(typed: string, connectingTo: string | null = null): Promise<string[]> {
  const got: string[] = [];
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(<ConnectDialog initial="" connectingTo={connectingTo} onCancel={() => {}} onConfirm={(u) => got.push(u)} />));
  const input = document.querySelector("#connect-dialog input") as HTMLInputElement;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setValue.call(input, typed);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => {
    input.closest("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  });
  return got;
}

describe("connect dialog address", () => {
  const cases: Array<[string, string]> = [
    ["192.168.1.100:18901/", "http://192.168.1.100:18901"],
    [" 127.0.0.1:18901// ", "http://127.0.0.1:18901"],
    ["http://10.0.0.2:18901/", "http://10.0.0.2:18901"],
    ["https://srv.example:443", "https://srv.example:443"],
  ];
  for (const [typed, stored] of cases)
    it(`"${typed}" is asked and stored as ${stored} (no "//api/...")`, async () => {
      expect(await confirm(typed)).toEqual([stored]);
    });
});

describe("connect dialog while a connect is under way", () => {
  const cases: Array<{ name: string; typed: string; connectingTo: string; confirmed: string[]; busy: boolean }> = [
    { name: "the address being tried: busy, no second connect", typed: "10.0.0.2:18901", connectingTo: "http://10.0.0.2:18901", confirmed: [], busy: true },
    { name: "another address typed: a connect of its own", typed: "10.0.0.3:18901", connectingTo: "http://10.0.0.2:18901", confirmed: ["http://10.0.0.3:18901"], busy: false },
  ];
  it.each(cases)("$name", async ({ typed, connectingTo, confirmed, busy }) => {
    expect(await confirm(typed, connectingTo)).toEqual(confirmed);
    const ok = document.querySelector<HTMLButtonElement>("#connect-dialog button.btn.primary")!;
    expect({ disabled: ok.disabled, busy: ok.getAttribute("aria-busy") === "true" }).toEqual({ disabled: busy, busy });
  });
});

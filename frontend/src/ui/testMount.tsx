// Test helper: renders into a fresh element of the document; every root is
// unmounted and the document emptied after each test.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const roots = new Map<HTMLElement, Root>();

afterEach(async () => {
  for (const r of roots.values()) await act(async () => r.unmount());
  roots.clear();
  document.body.innerHTML = "";
});

export async function mount(node: React.ReactNode): Promise<HTMLElement> {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  roots.set(host, root);
  await act(async () => root.render(node));
  return host;
}

/** Renders `node` again into the root mounted on `host`. */
export async function remount(host: HTMLElement, node: React.ReactNode): Promise<void> {
  const root = roots.get(host);
  if (!root) throw new Error("remount: nothing is mounted on this element");
  await act(async () => root.render(node));
}

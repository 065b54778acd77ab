// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { AgentEditor } from "./AgentEditor";
import { newProfileForm, type ProfileForm } from "./agentManager";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const roots: Array<ReturnType<typeof createRoot>> = [];
beforeAll(() => setLanguage("zh"));
afterEach(() => {
  act(() => roots.splice(0).forEach((r) => r.unmount()));
  document.body.innerHTML = "";
});

function type(el: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

async function mount(models = [{ name: "ok", model: "m", status: "healthy" }, { name: "down", model: "m", status: "unhealthy" }]) {
  const saved: ProfileForm[] = [];
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  roots.push(root);
  await act(async () =>
    root.render(
      <AgentEditor initial={newProfileForm()} isNew categories={[]} skills={[]} models={models} categoryLabel={(c) => c.label}
        onCancel={() => {}} onSave={async (f) => void saved.push(f)} />,
    ),
  );
  return { saved, q: <T extends Element>(s: string) => document.querySelector<T>(s)! };
}

describe("agent editor", () => {
  it("the icon picker is one tab stop; the arrows move through it and choose", async () => {
    const { q } = await mount();
    const stops = () => [...document.querySelectorAll<HTMLElement>(".am-icons [role=radio]")].filter((b) => b.tabIndex === 0);
    expect(stops().length).toBe(1);
    const first = stops()[0];
    const icon = () => document.querySelector<HTMLElement>(".am-icons [aria-checked=true]")?.dataset.icon;
    const start = icon();
    const press = async (k: string) => act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
    first.focus();
    await press("ArrowRight");
    expect(icon()).not.toBe(start);
    expect(document.activeElement?.getAttribute("aria-checked")).toBe("true");
    expect(stops()).toEqual([document.activeElement]);
    await press("ArrowLeft");
    expect(icon()).toBe(start ?? first.dataset.icon);
    await press("End");
    const all = document.querySelectorAll<HTMLElement>(".am-icons [role=radio]");
    expect(icon()).toBe(all[all.length - 1].dataset.icon);
    void q;
  });

  it("derives the id from the name until the id is edited", async () => {
    const { q } = await mount();
    await act(async () => type(q<HTMLInputElement>("#am-name"), "Ünïcode Helper"));
    expect(q<HTMLInputElement>("#am-id").value).toBe("unicode-helper");
    await act(async () => type(q<HTMLInputElement>("#am-id"), "mine"));
    await act(async () => type(q<HTMLInputElement>("#am-name"), "Another"));
    expect(q<HTMLInputElement>("#am-id").value).toBe("mine");
  });

  it("blocks an invalid id with its message and saves a valid form", async () => {
    const { q, saved } = await mount();
    await act(async () => type(q<HTMLInputElement>("#am-name"), "Bot"));
    await act(async () => type(q<HTMLInputElement>("#am-id"), "Bad Id"));
    await act(async () => q<HTMLButtonElement>("#am-save").click());
    expect(q("#am-editor-error").textContent).toBe("ID 只能包含 1-64 位小写字母、数字、下划线或连字符");
    expect(saved).toEqual([]);
    await act(async () => type(q<HTMLInputElement>("#am-id"), "bot"));
    await act(async () => q<HTMLButtonElement>("#am-save").click());
    expect(saved.map((f) => [f.id, f.name])).toEqual([["bot", "Bot"]]);
  });

  it("offers only healthy endpoints", async () => {
    const { q } = await mount();
    const opts = [...q<HTMLSelectElement>("#am-endpoint").options].map((o) => [o.value, o.disabled, o.textContent]);
    expect(opts).toEqual([["", false, "自动"], ["ok", false, "ok (m)"], ["down", true, "⚠ down (m)"]]);
  });
});

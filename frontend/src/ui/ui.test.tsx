// @vitest-environment happy-dom
import { act, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { mount } from "./testMount";
import { setLanguage } from "../i18n";
import { Button, Dialog, EmptyState, ErrorPanel, Field, Icon, Select, ServiceDown, ServiceStartProvider, Switch, TextField } from ".";

setLanguage("zh");

const key = (el: Element, k: string, shift = false) =>
  act(async () => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey: shift, bubbles: true, cancelable: true })));
const click = (el: Element) => act(async () => (el as HTMLElement).click());
const byText = (root: ParentNode, text: string) => [...root.querySelectorAll("button")].find((b) => b.textContent?.includes(text))!;

/** An opener button and a dialog with two fields; closable or not. */
function DialogHarness({ closable, onClosed }: { closable: boolean; onClosed?: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <button id="opener" onClick={() => setOpen(true)}>open</button>
      {open && (
        <Dialog title="标题" onClose={closable ? () => { setOpen(false); onClosed?.(); } : undefined}
          footer={<><Button id="cancel">取消</Button><Button id="ok" variant="primary">确定</Button></>}>
          <input id="first" />
          <input id="second" />
        </Dialog>
      )}
    </div>
  );
}

describe("Dialog", () => {
  it("moves focus in, keeps Tab inside, closes on Esc and gives focus back", async () => {
    const host = await mount(<DialogHarness closable />);
    const opener = host.querySelector<HTMLButtonElement>("#opener")!;
    opener.focus();
    await click(opener);
    const dlg = document.querySelector<HTMLElement>("[role=dialog]")!;
    expect(dlg.getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement?.id).toBe("first");

    // Tab from the last focusable wraps to the first (the close mark), Shift+Tab from the first wraps to the last.
    document.getElementById("ok")!.focus();
    await key(document.activeElement!, "Tab");
    expect(dlg.contains(document.activeElement)).toBe(true);
    expect(document.activeElement?.classList.contains("dialog-close")).toBe(true);
    await key(document.activeElement!, "Tab", true);
    expect(document.activeElement?.id).toBe("ok");

    await key(document.activeElement!, "Escape");
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("gives focus back to its opener when a field inside took the focus with autoFocus", async () => {
    function AutoFocused() {
      const [open, setOpen] = useState(false);
      return (
        <div>
          <button id="opener" type="button" onClick={() => setOpen(true)}>open</button>
          {open && <Dialog title="t" onClose={() => setOpen(false)}><input id="auto" autoFocus /></Dialog>}
        </div>
      );
    }
    const host = await mount(<AutoFocused />);
    const opener = host.querySelector<HTMLButtonElement>("#opener")!;
    opener.focus();
    await click(opener);
    expect(document.activeElement?.id).toBe("auto");
    await key(document.activeElement!, "Escape");
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("without onClose, Esc and the backdrop leave it open and there is no close mark", async () => {
    const host = await mount(<DialogHarness closable={false} />);
    await click(host.querySelector("#opener")!);
    await key(document.getElementById("first")!, "Escape");
    const backdrop = document.querySelector(".modal-backdrop")!;
    await act(async () => void backdrop.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(document.querySelector("[role=dialog]")).not.toBeNull();
    expect(document.querySelector(".dialog-close")).toBeNull();
  });

  it("Esc in a nested dialog closes only the inner one", async () => {
    function Nested() {
      const [inner, setInner] = useState(true);
      const [outer, setOuter] = useState(true);
      return outer ? (
        <Dialog title="outer" onClose={() => setOuter(false)}>
          <input id="o" />
          {inner && <Dialog title="inner" onClose={() => setInner(false)}><input id="i" /></Dialog>}
        </Dialog>
      ) : null;
    }
    await mount(<Nested />);
    expect(document.activeElement?.id).toBe("i");
    await key(document.activeElement!, "Escape");
    expect(document.querySelectorAll("[role=dialog]").length).toBe(1);
  });

  it("a dialog opened from inside another takes the focus", async () => {
    function Stacked() {
      const [inner, setInner] = useState(false);
      return (
        <Dialog title="outer" onClose={() => {}}>
          <button id="more" onClick={() => setInner(true)}>more</button>
          {inner && <Dialog title="inner" onClose={() => setInner(false)}><input id="i" /></Dialog>}
        </Dialog>
      );
    }
    await mount(<Stacked />);
    const more = document.getElementById("more")!;
    more.focus();
    await click(more);
    expect(document.activeElement?.id).toBe("i");
    await key(document.activeElement!, "Escape");
    expect(document.querySelectorAll("[role=dialog]").length).toBe(1);
  });
});

describe("Button", () => {
  it("marks the primary action and disables while busy", async () => {
    const onClick = vi.fn();
    const host = await mount(<><Button variant="primary" icon="start" onClick={onClick}>启动</Button><Button busy onClick={onClick}>停止</Button></>);
    const [primary, busy] = host.querySelectorAll("button");
    expect(primary.className).toContain("primary");
    expect(primary.type).toBe("button");
    expect(primary.querySelector("svg[data-icon=start]")).not.toBeNull();
    await click(busy);
    await click(primary);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(busy.disabled).toBe(true);
  });
});

describe("Field, TextField, Switch, Select", () => {
  it("ties labels, help and errors to their controls", async () => {
    const onText = vi.fn();
    const host = await mount(
      <>
        <Field label="端口" help="1-65535" error="无效"><input /></Field>
        <TextField label="名称" value="" onChange={onText} placeholder="x" />
      </>,
    );
    const [port, name] = host.querySelectorAll("input");
    const label = host.querySelector<HTMLLabelElement>("label")!;
    expect(label.htmlFor).toBe(port.id);
    expect(port.getAttribute("aria-invalid")).toBe("true");
    const described = port.getAttribute("aria-describedby")!.split(" ").map((id) => document.getElementById(id)?.textContent);
    expect(described).toEqual(["1-65535", "无效"]);
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(name, "ws");
      name.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(onText).toHaveBeenCalledWith("ws");
  });

  it("a switch reports the new value and a select falls back to its first option", async () => {
    const onSwitch = vi.fn();
    const onSelect = vi.fn();
    const host = await mount(
      <>
        <Switch checked={false} onChange={onSwitch} label="自动更新" />
        <Switch checked disabled onChange={onSwitch} label="锁定" />
        <Select label="日志级别" value="TRACE" onChange={onSelect} options={[{ value: "DEBUG", label: "DEBUG" }, { value: "INFO", label: "INFO" }]} />
      </>,
    );
    const [on, locked] = host.querySelectorAll<HTMLInputElement>("input[role=switch]");
    await click(on);
    await click(locked);
    expect(onSwitch.mock.calls).toEqual([[true]]);
    const select = host.querySelector("select")!;
    expect(select.value).toBe("DEBUG");
    await act(async () => {
      select.value = "INFO";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(onSelect).toHaveBeenCalledWith("INFO");
  });
});

describe("EmptyState and ServiceDown", () => {
  it("an empty state shows its title, text and action", async () => {
    const host = await mount(<EmptyState title="暂无端点" text="添加一个" action={<Button variant="primary">添加</Button>} />);
    expect(host.textContent).toContain("暂无端点");
    expect(byText(host, "添加").className).toContain("primary");
  });

  it("the service-down state shows the fixed text and starts the service through the shell's start", async () => {
    let release: () => void = () => {};
    const start = vi.fn(() => new Promise<void>((r) => (release = r)));
    const host = await mount(<ServiceStartProvider start={start}><ServiceDown title="技能" /></ServiceStartProvider>);
    expect(host.textContent).toContain("后端服务未启动，请启动后再进行使用");
    await click(byText(host, "启动服务"));
    expect(start).toHaveBeenCalledTimes(1);
    expect(host.querySelector("button")!.disabled).toBe(true);
    await act(async () => release());
    expect(host.querySelector("button")!.disabled).toBe(false);
  });

  it("without a start there is no button", async () => {
    const host = await mount(<ServiceDown title="技能" />);
    expect(host.querySelector("button")).toBeNull();
  });
});

describe("ErrorPanel", () => {
  it("shows the whole text as text, copies it, opens the log and closes", async () => {
    const tail = Array.from({ length: 80 }, (_, i) => `line ${i} <b>x</b>`).join("\n");
    const onCopy = vi.fn(() => true);
    const onOpenLog = vi.fn();
    const onClose = vi.fn();
    const host = await mount(<ErrorPanel text={tail} onClose={onClose} onCopy={onCopy} onOpenLog={onOpenLog} />);
    const pre = host.querySelector("pre")!;
    expect(pre.textContent).toBe(tail);
    expect(pre.querySelector("b")).toBeNull();
    await click(byText(host, "复制"));
    expect(onCopy).toHaveBeenCalledWith(tail);
    expect(byText(host, "已复制到剪贴板")).toBeDefined();
    await click(byText(host, "打开日志"));
    expect(onOpenLog).toHaveBeenCalled();
    await click(host.querySelector("[aria-label=关闭]")!);
    expect(onClose).toHaveBeenCalled();
  });

  it("offers no log button without an opener", async () => {
    const host = await mount(<ErrorPanel text="x" onClose={() => {}} onCopy={() => true} />);
    expect(byText(host, "打开日志")).toBeUndefined();
  });
});

describe("Icon", () => {
  it("is decorative without a label and named with one", async () => {
    const host = await mount(<><Icon name="status" /><Icon name="warning" label="警告" /></>);
    const [plain, named] = host.querySelectorAll("svg");
    expect(plain.getAttribute("aria-hidden")).toBe("true");
    expect(named.getAttribute("aria-label")).toBe("警告");
  });
});

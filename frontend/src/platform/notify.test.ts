import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { askConfirm, closeConfirm, confirmAsync, errorText, getConfirm, getToasts, toastDismiss, toastError, toastLoading, toastSuccess } from "./notify";
import { isExternalHref } from "./contextMenu";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("toasts", () => {
  it("success lasts 4 s, error 8 s with a copy action, loading until dismissed", () => {
    const s = toastSuccess("ok");
    const e = toastError("backend said no: 端口被占用");
    const l = toastLoading("wait");
    expect(getToasts().find((x) => x.id === e)).toMatchObject({ kind: "error", text: "backend said no: 端口被占用", action: { label: "复制" } });
    vi.advanceTimersByTime(4000);
    expect(getToasts().map((x) => x.id)).toEqual([e, l]);
    vi.advanceTimersByTime(4000);
    expect(getToasts().map((x) => x.id)).toEqual([l]);
    vi.advanceTimersByTime(60000);
    toastDismiss(l);
    toastDismiss(s);
    expect(getToasts()).toEqual([]);
  });

  it("errors become text unchanged", () => {
    const cases: Array<[unknown, string]> = [
      ["命令的错误", "命令的错误"],
      [new Error("HTTP 500: x"), "HTTP 500: x"],
      [{ message: "m" }, "m"],
      [{ a: 1 }, '{"a":1}'],
      [42, "42"],
    ];
    for (const [v, want] of cases) expect(errorText(v)).toBe(want);
  });
});

describe("confirm dialog", () => {
  it("only confirming runs the action", () => {
    const fn = vi.fn();
    askConfirm("删除?\n不可恢复", fn);
    expect(getConfirm()?.message).toBe("删除?\n不可恢复");
    closeConfirm(false);
    expect(fn).not.toHaveBeenCalled();
    expect(getConfirm()).toBeNull();
    askConfirm("again", fn);
    closeConfirm(true);
    expect(fn).toHaveBeenCalledTimes(1);
  });
});

describe("confirmation as a promise", () => {
  it.each([
    ["confirm", (): void => closeConfirm(true), true],
    ["cancel", (): void => closeConfirm(false), false],
    ["another confirmation taking its place", (): void => askConfirm("next", () => {}), false],
  ])("settles on %s", async (_n, close, want) => {
    const answer = confirmAsync("继续?");
    expect(getConfirm()?.message).toBe("继续?");
    close();
    expect(await answer).toBe(want);
    closeConfirm(false);
  });
  it("a cancel runs only the cancel action", () => {
    const ok = vi.fn();
    const no = vi.fn();
    askConfirm("x", ok, no);
    closeConfirm(false);
    closeConfirm(false);
    expect([ok.mock.calls.length, no.mock.calls.length]).toEqual([0, 1]);
  });
});

describe("external links", () => {
  const origin = "brivok://localhost";
  const cases: Array<[string, boolean]> = [
    ["https://brivok.com/docs", true],
    ["http://127.0.0.1:18901/web", true],
    ["brivok://localhost/#/status", false],
    ["javascript:void(0)", false],
    ["blob:brivok://localhost/abc", false],
    ["", false],
  ];
  it.each(cases)("%s -> %s", (href, want) => expect(isExternalHref(href, origin)).toBe(want));
});

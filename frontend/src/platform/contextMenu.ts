// The page's own context menu (the web view's menu is never shown) and the
// hand-off of external links to the system browser.
import { t } from "../i18n";
import { copyToClipboard, openExternalUrl, readClipboardText } from "./index";

export interface MenuItem {
  label: string;
  disabled: boolean;
  run: () => void;
}

type Editable = HTMLInputElement | HTMLTextAreaElement | HTMLElement;
const TEXT_INPUT_TYPES = new Set(["text", "search", "url", "tel", "email", "password", "number", ""]);

export function editableTarget(el: EventTarget | null): Editable | null {
  if (!(el instanceof HTMLElement)) return null;
  if (el instanceof HTMLTextAreaElement) return el;
  if (el instanceof HTMLInputElement) return TEXT_INPUT_TYPES.has(el.type) ? el : null;
  const host = el.closest("[contenteditable]") as HTMLElement | null;
  return host && host.isContentEditable ? host : null;
}

function insertText(target: Editable, text: string): void {
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) {
    const start = target.selectionStart ?? target.value.length;
    const end = target.selectionEnd ?? start;
    const value = target.value.slice(0, start) + text + target.value.slice(end);
    const proto = target instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(target, value);
    target.dispatchEvent(new Event("input", { bubbles: true }));
    const caret = start + text.length;
    try {
      target.setSelectionRange(caret, caret);
    } catch {
      /* inputs without a selection */
    }
    return;
  }
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0) return;
  const range = sel.getRangeAt(0);
  range.deleteContents();
  const node = document.createTextNode(text);
  range.insertNode(node);
  range.setStartAfter(node);
  range.collapse(true);
  sel.removeAllRanges();
  sel.addRange(range);
}

/** The items for a right click: editable targets get four, a selection elsewhere one, else none. */
export function menuItems(target: EventTarget | null, selectedText: string): MenuItem[] {
  const hasSel = selectedText.trim() !== "";
  const edit = editableTarget(target);
  const copy: MenuItem = { label: t("common.copy"), disabled: !hasSel, run: () => void copyToClipboard(selectedText) };
  if (edit) {
    return [
      { label: t("common.cut"), disabled: !hasSel, run: () => document.execCommand("cut") },
      copy,
      {
        label: t("common.paste"),
        disabled: false,
        run: () => {
          edit.focus();
          void readClipboardText().then((text) => text && insertText(edit, text));
        },
      },
      { label: t("common.selectAll"), disabled: false, run: () => document.execCommand("selectAll") },
    ];
  }
  return hasSel ? [copy] : [];
}

function selectionText(target: EventTarget | null): string {
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) {
    try {
      return target.value.slice(target.selectionStart ?? 0, target.selectionEnd ?? 0);
    } catch {
      return "";
    }
  }
  return window.getSelection()?.toString() ?? "";
}

let openMenu: HTMLElement | null = null;

type Marked = Event & { brivokHandled?: boolean };

/** Views that show their own menu mark the event so the page's menu stays closed. */
export function markContextMenuHandled(e: Event | { nativeEvent: Event }): void {
  const ev = ("nativeEvent" in e ? e.nativeEvent : e) as Marked;
  ev.brivokHandled = true;
}

function closeMenu(): void {
  openMenu?.remove();
  openMenu = null;
}

function showMenu(x: number, y: number, items: MenuItem[]): void {
  const menu = document.createElement("div");
  menu.className = "ctx-menu";
  menu.style.cssText = `position:fixed;left:${x}px;top:${y}px;z-index:99999;min-width:120px`;
  for (const item of items) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = item.label;
    if (item.disabled) b.classList.add("disabled");
    b.addEventListener("mousedown", (e) => e.preventDefault());
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      if (item.disabled) return;
      closeMenu();
      item.run();
    });
    menu.appendChild(b);
  }
  document.body.appendChild(menu);
  openMenu = menu;
  const r = menu.getBoundingClientRect();
  const left = Math.min(x, window.innerWidth - r.width - 4);
  const top = Math.min(y, window.innerHeight - r.height - 4);
  menu.style.left = `${Math.max(0, left)}px`;
  menu.style.top = `${Math.max(0, top)}px`;
}

export function installContextMenu(): void {
  document.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    closeMenu();
    if ((e as Marked).brivokHandled) return;
    const items = menuItems(e.target, selectionText(e.target));
    if (items.length) showMenu(e.clientX, e.clientY, items);
  });
  document.addEventListener("click", (e) => {
    if (openMenu && !openMenu.contains(e.target as Node)) closeMenu();
  }, true);
  document.addEventListener("scroll", closeMenu, true);
  document.addEventListener("keydown", closeMenu, true);
}

/** Whether a link's address leaves the page (handed to the system browser). */
export function isExternalHref(href: string, origin: string): boolean {
  if (!href) return false;
  return !(href.startsWith(origin) || href.startsWith("javascript:") || href.startsWith("blob:"));
}

export function installExternalLinks(): void {
  document.addEventListener(
    "click",
    (e) => {
      const a = (e.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
      if (!a) return;
      const href = a.href;
      if (!isExternalHref(href, window.location.origin)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      openExternalUrl(href).catch(() => window.open(href, "_blank", "noopener,noreferrer"));
    },
    true,
  );
}

// The only place the page calls the program: commands, events, channels and
// the framework's plugins. Outside the desktop every operation degrades.
import { getBridge, type Handler } from "./bridge";
import { Channel } from "./channel";
import type { DownloadEvent } from "./updater";
import type { CommandAnswer, CommandName, InvokeArgs } from "./commands";
export { Channel };
export { applyDownloadEvent, runDownloadAndInstall, IDLE_PROGRESS } from "./updater";
export type { DownloadEvent, UpdateProgress, UpdateStatus } from "./updater";

import { IS_DESKTOP, IS_MOBILE_SHELL } from "./flags";
export { IS_DESKTOP, IS_MOBILE_SHELL, IS_WEB, IS_MOBILE_BROWSER, IS_LOCAL_WEB } from "./flags";
import { getActiveServer } from "./servers";
export { logger } from "./pageLogger";

export type * from "./commands";

/** Calls a program command; the command's error text arrives as the rejection value. */
export function invoke<K extends CommandName>(name: K, ...args: InvokeArgs<K>): Promise<CommandAnswer<K>> {
  const bridge = getBridge();
  if (!bridge) return Promise.reject(new Error(`invoke(${name}) is not available in web mode`));
  return bridge.invoke(name, args[0] ?? {}) as Promise<CommandAnswer<K>>;
}

/**
 * A command named by a table of the page (the name is still checked): for table-driven callers
 * whose argument objects are assembled at run time.
 */
export function invokeByName<K extends CommandName>(name: K, args: Record<string, unknown>): Promise<CommandAnswer<K>> {
  return (invoke as (n: K, a: Record<string, unknown>) => Promise<CommandAnswer<K>>)(name, args);
}

/** The shape of `invoke`, for logic that takes it injected. */
export type Invoke = <K extends CommandName>(name: K, ...args: InvokeArgs<K>) => Promise<CommandAnswer<K>>;

/** Subscribes to a program event; answers the function that unsubscribes. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const bridge = getBridge();
  if (!bridge) return () => {};
  let set = bridge.events.get(event);
  const first = !set;
  if (!set) {
    set = new Set();
    bridge.events.set(event, set);
  }
  const h = handler as Handler;
  set.add(h);
  if (first) {
    try {
      await bridge.invoke("event:listen", { event });
    } catch (e) {
      set.delete(h);
      if (set.size === 0) bridge.events.delete(event);
      throw e;
    }
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const s = bridge.events.get(event);
    if (!s) return;
    s.delete(h);
    if (s.size === 0) {
      bridge.events.delete(event);
      bridge.invoke("event:unlisten", { event }).catch(() => {});
    }
  };
}

export async function getAppVersion(): Promise<string> {
  if (IS_DESKTOP) return (await invoke("app:version")) ?? "0.0.0";
  try {
    const server = IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "";
    const resp = await fetch(`${server}/api/health`, { signal: AbortSignal.timeout(3000) });
    const body = (await resp.json()) as { version?: string };
    return body.version ?? "0.0.0";
  } catch {
    return "0.0.0";
  }
}

export async function openExternalUrl(url: string): Promise<void> {
  if (IS_DESKTOP) {
    await invoke("open_external_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export async function downloadFile(url: string, filename: string): Promise<string> {
  if (IS_DESKTOP) return invoke("download_file", { url, filename });
  const a = document.createElement("a");
  a.href = url;
  a.download = filename;
  a.target = "_blank";
  a.rel = "noopener noreferrer";
  document.body.appendChild(a);
  a.click();
  a.remove();
  return filename;
}

export async function showInFolder(path: string): Promise<void> {
  if (IS_DESKTOP) await invoke("show_item_in_folder", { path });
}

export async function openFileWithDefault(path: string): Promise<void> {
  if (IS_DESKTOP) await invoke("open_file_with_default", { path });
}

export function readFileBase64(path: string): Promise<string> {
  if (!IS_DESKTOP) return Promise.reject(new Error("readFileBase64 is not available in web mode"));
  return invoke("read_file_base64", { path });
}

export async function writeTextFile(path: string, text: string): Promise<void> {
  if (!IS_DESKTOP) throw new Error("writeTextFile is not available in web mode");
  await invoke("fs:write_text_file", { path, contents: text });
}

export async function writeFile(path: string, bytes: Uint8Array): Promise<void> {
  if (!IS_DESKTOP) throw new Error("writeFile is not available in web mode");
  await invoke("fs:write_file", { path, contents: bytesToBase64(bytes) });
}

export function bytesToBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export async function proxyFetch(
  url: string,
  options: { method?: string; headers?: Record<string, string>; body?: string; timeoutSecs?: number } = {},
): Promise<{ status: number; body: string }> {
  const method = options.method ?? "GET";
  const timeoutSecs = options.timeoutSecs ?? 30;
  if (IS_DESKTOP) {
    const text = await invoke("http_proxy_request", {
      url,
      method,
      headers: options.headers ?? null,
      body: options.body ?? null,
      timeoutSecs,
    });
    return JSON.parse(text) as { status: number; body: string };
  }
  const resp = await fetch(url, {
    method,
    headers: options.headers,
    body: options.body,
    signal: AbortSignal.timeout(timeoutSecs * 1000),
  });
  return { status: resp.status, body: await resp.text() };
}

export interface DragDropHandlers {
  onEnter?: (paths: string[]) => void;
  onOver?: () => void;
  onLeave?: () => void;
  onDrop?: (paths: string[]) => void;
}

/** Drag-and-drop of files onto the window: dropped files arrive with their paths. */
export async function onDragDrop(h: DragDropHandlers): Promise<() => void> {
  if (!IS_DESKTOP) return () => {};
  const offs: Array<() => void> = [];
  try {
    offs.push(await listen<{ paths?: string[] }>("brivok://drag-enter", (p) => h.onEnter?.(p?.paths ?? [])));
    offs.push(await listen("brivok://drag-over", () => h.onOver?.()));
    offs.push(await listen("brivok://drag-leave", () => h.onLeave?.()));
    offs.push(await listen<{ paths?: string[] }>("brivok://drag-drop", (p) => h.onDrop?.(p?.paths ?? [])));
  } catch {
    offs.forEach((f) => f());
    return () => {};
  }
  return () => offs.forEach((f) => f());
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
  /** Downloads, verifies and installs the update; `onProgress` gets the download events. */
  downloadAndInstall(onProgress?: (event: DownloadEvent) => void): Promise<void>;
}

/** The updater's check against the update endpoint: null when there is no update or on any error. */
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  if (!IS_DESKTOP) return null;
  try {
    const r = await invoke(
      "updater:check",
    );
    if (!r) return null;
    return {
      version: r.version,
      currentVersion: r.currentVersion,
      notes: r.notes ?? null,
      date: r.date ?? null,
      downloadAndInstall: async (onProgress) => {
        const channel = new Channel<DownloadEvent>((ev) => onProgress?.(ev));
        try {
          await invoke("updater:download_and_install", { onEvent: channel });
        } finally {
          channel.close();
        }
      },
    };
  } catch {
    return null;
  }
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export async function openFileDialog(
  opts: { directory?: boolean; multiple?: boolean; title?: string; filters?: DialogFilter[] } = {},
): Promise<string | string[] | null> {
  if (!IS_DESKTOP) return null;
  const r = await invoke("dialog:open", {
    directory: opts.directory ?? false,
    multiple: opts.multiple ?? false,
    title: opts.title ?? null,
    filters: opts.filters ?? [],
  });
  if (r && typeof r === "object" && !Array.isArray(r) && "path" in r) return r.path;
  return r ?? null;
}

export async function saveFileDialog(
  opts: { title?: string; defaultPath?: string; filters?: DialogFilter[] } = {},
): Promise<string | null> {
  if (!IS_DESKTOP) return null;
  return (
    (await invoke("dialog:save", {
      title: opts.title ?? null,
      defaultPath: opts.defaultPath ?? null,
      filters: opts.filters ?? [],
    })) ?? null
  );
}

export async function messageDialog(message: string, opts: { title?: string; kind?: "info" | "warning" | "error" } = {}) {
  if (!IS_DESKTOP) {
    window.alert(message);
    return;
  }
  await invoke("dialog:message", { message, title: opts.title ?? null, kind: opts.kind ?? "info" });
}

export async function relaunchApp(): Promise<void> {
  if (!IS_DESKTOP) {
    window.location.reload();
    return;
  }
  await invoke("process:restart");
}

export async function exitApp(code = 0): Promise<void> {
  if (IS_DESKTOP) await invoke("process:exit", { code });
}

/** The program event that moves a window's page to another hash of the same page ({hash}). */
export const NAVIGATE_EVENT = "brivok-navigate";

export function canOpenPopupWindow(): boolean {
  return !IS_MOBILE_SHELL;
}

export async function openPopupWindow(
  url: string,
  label: string,
  opts: { width?: number; height?: number; title?: string } = {},
): Promise<void> {
  const width = opts.width ?? 1200;
  const height = opts.height ?? 800;
  const title = opts.title ?? label;
  if (IS_MOBILE_SHELL) return;
  if (IS_DESKTOP) {
    let labels: string[] | null = null;
    try {
      labels = await invoke("window:get_all_windows");
    } catch (e) {
      console.warn("[openPopupWindow] window interface unavailable:", e);
      window.open(url, label, `width=${width},height=${height}`);
      return;
    }
    if (labels.includes(label)) {
      await invoke("window:set_focus", { label }).catch(() => {});
      // The open window moves to what this opening asks for (a browser's named window does so by itself).
      const hash = url.includes("#") ? url.slice(url.indexOf("#")) : "";
      if (hash) await invoke("event:emit_to", { target: label, event: NAVIGATE_EVENT, payload: { hash } }).catch(() => {});
      return;
    }
    try {
      await invoke("webview:create_webview_window", { label, url, title, width, height, center: true });
    } catch (e) {
      console.error(`[openPopupWindow] failed to create "${label}":`, e);
    }
    return;
  }
  const x = Math.round((window.screen.width - width) / 2);
  const y = Math.round((window.screen.height - height) / 2);
  window.open(url, label, `width=${width},height=${height},left=${x},top=${y},resizable=yes`);
}

/** The asset-protocol URL of a local file; null for an empty path. */
export function getAssetUrl(path: string): string | null {
  if (!IS_DESKTOP || !path) return null;
  try {
    return "asset://localhost" + encodeURI(path.startsWith("/") ? path : "/" + path).replace(/[?#]/g, encodeURIComponent);
  } catch {
    return null;
  }
}

export async function copyToClipboard(text: string): Promise<boolean> {
  if (!text) return false;
  if (IS_DESKTOP) {
    try {
      await invoke("clipboard-manager:write_text", { text });
      return true;
    } catch {
      /* fall through to the browser clipboard */
    }
  }
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    /* fall through */
  }
  try {
    const ta = document.createElement("textarea");
    ta.value = text;
    ta.readOnly = true;
    ta.style.position = "fixed";
    ta.style.left = "-9999px";
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand("copy");
    ta.remove();
    return ok;
  } catch {
    return false;
  }
}

export async function readClipboardText(): Promise<string> {
  if (IS_DESKTOP) {
    try {
      return (await invoke("clipboard-manager:read_text")) ?? "";
    } catch {
      /* fall through */
    }
  }
  try {
    return await navigator.clipboard.readText();
  } catch {
    return "";
  }
}

export type { Handler };

export * from "./servers";
export { toastSuccess, toastError, toastLoading, toastWarning, toastDismiss, askConfirm, errorText, showErrorPanel, dismissErrorPanel } from "./notify";

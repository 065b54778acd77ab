// The page's logger instance: delivery per run mode, unload handling, export.
import { getBridge } from "./bridge";
import { IS_DESKTOP, IS_MOBILE_SHELL } from "./flags";
import { getAppVersion, invoke, showInFolder, copyToClipboard } from "./index";
import { buildExportText, createLogger, exportFileName, type ExportResult, type Logger } from "./logger";
import { getActiveServer } from "./servers";

/** Where non-desktop pages send their lines; null: nowhere (mobile shell without a server). */
function webLogServer(): string | null {
  if (IS_MOBILE_SHELL) return getActiveServer()?.url ?? null;
  return "";
}

async function send(lines: string[]): Promise<void> {
  if (IS_DESKTOP) {
    await getBridge()?.invoke("append_frontend_log", { lines });
    return;
  }
  const server = webLogServer();
  if (server === null) return;
  await fetch(`${server}/api/logs/frontend`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ lines }),
    signal: AbortSignal.timeout(5000),
  });
}

function platformLabel(): string {
  if (IS_DESKTOP) return "desktop (linux)";
  if (IS_MOBILE_SHELL) {
    const ua = navigator.userAgent;
    return /android/i.test(ua) ? "mobile (Android)" : /iphone|ipad|ipod/i.test(ua) ? "mobile (iOS)" : "mobile";
  }
  return "web";
}

async function exportLogs(l: Logger): Promise<ExportResult> {
  await l.flush();
  const records = l.getBufferedLogs();
  let version = "unknown";
  try {
    version = await getAppVersion();
  } catch {
    /* unknown */
  }
  const serverUrl = IS_MOBILE_SHELL ? (getActiveServer()?.url ?? "") : "";
  const base = IS_MOBILE_SHELL ? serverUrl : IS_DESKTOP ? "http://127.0.0.1:18901" : window.location.origin;
  let backend: { backend: string; frontend: string } | null = null;
  try {
    const r = await fetch(`${base}/api/logs/combined`, { signal: AbortSignal.timeout(5000) });
    if (!r.ok) throw new Error(`HTTP ${r.status}`);
    const j = (await r.json()) as { backend?: { content?: string }; frontend?: { content?: string } };
    backend = { backend: j.backend?.content ?? "", frontend: j.frontend?.content ?? "" };
  } catch {
    backend = null;
  }
  const date = new Date();
  const content = buildExportText({
    date,
    platform: platformLabel(),
    version,
    server: serverUrl || base,
    userAgent: navigator.userAgent,
    backend,
    records,
  });
  const filename = exportFileName(date);
  if (IS_DESKTOP) {
    try {
      const path = await invoke("save_log_export", { filename, content });
      if (path) await showInFolder(path).catch(() => {});
      return { ok: true, method: "saved" };
    } catch (e) {
      return { ok: false, error: typeof e === "string" ? e : String(e) };
    }
  }
  if (IS_MOBILE_SHELL) {
    const nav = navigator as Navigator & { canShare?: (d: unknown) => boolean };
    try {
      const file = new File([content], filename, { type: "text/plain" });
      if (nav.share && nav.canShare?.({ files: [file] })) {
        try {
          await nav.share({ files: [file], title: filename });
          return { ok: true, method: "shared" };
        } catch {
          return { ok: false, error: "cancelled" };
        }
      }
    } catch {
      /* no sharing */
    }
    return (await copyToClipboard(content)) ? { ok: true, method: "clipboard" } : { ok: false, error: "clipboard failed" };
  }
  const url = URL.createObjectURL(new Blob([content], { type: "text/plain;charset=utf-8" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return { ok: true, method: "downloaded" };
}

export const logger: Logger = createLogger({ capacity: IS_DESKTOP ? 500 : 1000, send }, exportLogs);

/** Unload: the desktop drops queued lines; elsewhere they go out with a beacon. */
export function installUnloadFlush(): void {
  window.addEventListener("pagehide", () => {
    const lines = logger.takeQueue();
    if (IS_DESKTOP || lines.length === 0) return;
    const server = webLogServer();
    if (server === null) return;
    try {
      navigator.sendBeacon(
        `${server}/api/logs/frontend`,
        new Blob([JSON.stringify({ lines })], { type: "application/json" }),
      );
    } catch {
      /* lost */
    }
  });
}

const cut = (s: unknown) => (typeof s === "string" ? s.slice(0, 500) : undefined);

/** Uncaught errors and unhandled rejections are logged with the tag "Global". */
export function installGlobalErrorHandlers(): void {
  window.addEventListener("error", (e: ErrorEvent) => {
    logger.error("Global", `Uncaught error: ${e.message}`, {
      filename: e.filename,
      lineno: e.lineno,
      colno: e.colno,
      stack: cut((e.error as Error | undefined)?.stack),
    });
  });
  window.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    const r = e.reason;
    const isErr = r instanceof Error;
    logger.error("Global", `Unhandled promise rejection: ${isErr ? r.message : String(r)}`, isErr ? { stack: cut(r.stack) } : {});
  });
  installUnloadFlush();
}

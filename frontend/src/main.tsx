import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { languageReady, languageReadyNow } from "./i18n";
import { IS_DESKTOP, logger } from "./platform";
import { installContextMenu, installExternalLinks } from "./platform/contextMenu";
import { loadLocalFetchOverride } from "./platform/localFetchGate";
import { installGlobalErrorHandlers } from "./platform/pageLogger";
import { initTheme } from "./platform/theme";
import { AppRoot } from "./shell/AppRoot";
import { ErrorBoundary } from "./shell/ErrorBoundary";
import "./styles.css";

function removeBootCard(): void {
  document.getElementById("boot")?.remove();
}

// 1. A time-out signal factory where the browser lacks one.
if (typeof AbortSignal !== "undefined" && !("timeout" in AbortSignal)) {
  (AbortSignal as unknown as { timeout: (ms: number) => AbortSignal }).timeout = (ms: number) => {
    const c = new AbortController();
    const t = setTimeout(() => c.abort(new DOMException("The operation timed out.", "TimeoutError")), ms);
    c.signal.addEventListener("abort", () => clearTimeout(t));
    return c.signal;
  };
}

// 2. The loopback fetch override, in the background; requests wait for it.
void loadLocalFetchOverride(() => import("./platform/localFetch"));
// 3-5. Theme, global error handlers, the boot record.
initTheme();
installGlobalErrorHandlers();
logger.info("Boot", "Application starting", {
  platform: IS_DESKTOP ? "linux-desktop" : "web",
  userAgent: navigator.userAgent.slice(0, 120),
});
// 6. Boot card buttons and its removal.
document.getElementById("bootClose")?.addEventListener("click", removeBootCard);
document.getElementById("bootReload")?.addEventListener("click", () => window.location.reload());
window.addEventListener("brivok_app_ready", removeBootCard);
setTimeout(removeBootCard, 8000);
// 7. Context menu and external links.
installContextMenu();
installExternalLinks();
// 8-9. The root view, rendered at once rather than in a later task, so that its
// first screen replaces the boot card in the next frame; then the boot card goes
// at the next frame. It needs the page's language table: normally the host page
// ran it before this script, else it is awaited (without it the texts fall back
// to their defaults).
function renderRoot(): void {
  const root = createRoot(document.getElementById("root")!);
  flushSync(() =>
    root.render(
      <ErrorBoundary>
        <AppRoot />
      </ErrorBoundary>,
    ),
  );
  requestAnimationFrame(removeBootCard);
}
if (languageReadyNow()) renderRoot();
else void languageReady.catch(() => undefined).then(renderRoot);

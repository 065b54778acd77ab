import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initTheme } from "./platform/theme";
import "./styles.css";

function removeBootCard(): void {
  document.getElementById("boot")?.remove();
}

if (typeof AbortSignal !== "undefined" && !("timeout" in AbortSignal)) {
  (AbortSignal as unknown as { timeout: (ms: number) => AbortSignal }).timeout = (ms: number) => {
    const c = new AbortController();
    const t = setTimeout(() => c.abort(new DOMException("The operation timed out.", "TimeoutError")), ms);
    c.signal.addEventListener("abort", () => clearTimeout(t));
    return c.signal;
  };
}

void import("./platform/localFetch").then((m) => m.installLocalFetchOverride());
initTheme();
document.getElementById("bootClose")?.addEventListener("click", removeBootCard);
document.getElementById("bootReload")?.addEventListener("click", () => window.location.reload());
window.addEventListener("brivok_app_ready", removeBootCard);
setTimeout(removeBootCard, 8000);

createRoot(document.getElementById("root")!).render(<App />);
requestAnimationFrame(removeBootCard);

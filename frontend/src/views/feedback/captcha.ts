// The captcha runs in a sandboxed frame without the program bridge: its third-party script
// never shares a document with the page, and only the verification text comes back.
import type { CaptchaConfig } from "./feedback";

/** Where the captcha service's script is loaded from (a build setting). */
export const CAPTCHA_SCRIPT_URL: string =
  (import.meta.env?.VITE_CAPTCHA_SCRIPT_URL as string | undefined) || "https://js.cdn.brivok.com/captcha/v1/captcha.js";

export const MESSAGE_TYPE = "brivok-captcha";
const MAX_PARAM = 16384;

/** Overlays the captcha service adds to its document: ids or class names containing "captcha" or
 *  "slidetounlock", or a name part starting "nc"/"sm" and "-"/"_" (not "sync-" or "prism-"). */
export function isCaptchaOverlay(id: string, className: string): boolean {
  const names = `${id} ${className}`.toLowerCase();
  if (names.includes("captcha") || names.includes("slidetounlock")) return true;
  return /(^|[\s_-])(nc|sm)[-_]/.test(names);
}

/** A random nonce that ties a frame's messages to the dialog that made it. */
export function newNonce(rand: (a: Uint8Array) => Uint8Array = (a) => crypto.getRandomValues(a)): string {
  return Array.from(rand(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The verification text of a frame message, or null when the message is not one the frame sent. */
export function acceptMessage(
  e: { source: unknown; data: unknown }, frameWindow: unknown, nonce: string,
): string | null {
  if (!frameWindow || e.source !== frameWindow) return null;
  const d = e.data as { type?: unknown; nonce?: unknown; verifyParam?: unknown } | null;
  if (!d || typeof d !== "object" || d.type !== MESSAGE_TYPE || d.nonce !== nonce) return null;
  return typeof d.verifyParam === "string" && d.verifyParam && d.verifyParam.length <= MAX_PARAM ? d.verifyParam : null;
}

const jsString = (v: string) => JSON.stringify(v).replace(/</g, "\\u003c");
const htmlAttr = (v: string) => v.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");

/** The frame's document: loads the script once, initialises the pop-up on its button and posts
 *  the verification text to the parent when the service's business callback runs. */
export function frameDocument(cfg: CaptchaConfig, opts: { nonce: string; lang: "cn" | "en"; label: string; scriptUrl?: string }): string {
  const script = opts.scriptUrl ?? CAPTCHA_SCRIPT_URL;
  return `<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;background:transparent;font:14px system-ui,sans-serif}
#feedback-submit-btn{padding:6px 14px;border-radius:6px;border:1px solid #0ea5e9;background:#0ea5e9;color:#fff;cursor:pointer}
</style></head><body>
<div id="captcha-element"></div>
<button type="button" id="feedback-submit-btn">${htmlAttr(opts.label)}</button>
<script>
(function () {
  var SCRIPT = ${jsString(script)}, NONCE = ${jsString(opts.nonce)};
  var isOverlay = ${isCaptchaOverlay.toString()};
  var verified = null, tries = 0;
  function lift(el) {
    if (!el || el.nodeType !== 1) return;
    if (isOverlay(el.id || "", typeof el.className === "string" ? el.className : "")) {
      el.style.zIndex = "2147483647";
      el.style.pointerEvents = "auto";
    }
  }
  new MutationObserver(function (list) {
    list.forEach(function (m) { m.addedNodes.forEach(lift); });
  }).observe(document.body, { childList: true });
  function start() {
    if (typeof window.initCaptcha !== "function") {
      if (++tries < 200) setTimeout(start, 300);
      return;
    }
    window.initCaptcha({
      SceneId: ${jsString(cfg.sceneId)}, prefix: ${jsString(cfg.prefix)}, mode: "popup", language: ${jsString(opts.lang)},
      element: "#captcha-element", button: "#feedback-submit-btn",
      captchaVerifyCallback: function (param) {
        verified = typeof param === "string" ? param : JSON.stringify(param);
        return Promise.resolve({ captchaResult: true, bizResult: true });
      },
      onBizResultCallback: function () {
        if (verified) parent.postMessage({ type: ${jsString(MESSAGE_TYPE)}, nonce: NONCE, verifyParam: verified }, "*");
        verified = null;
      }
    });
  }
  var present = Array.prototype.some.call(document.scripts, function (s) { return s.src === SCRIPT; });
  if (!present) {
    var s = document.createElement("script");
    s.src = SCRIPT;
    s.async = true;
    document.head.appendChild(s);
  }
  start();
})();
</script></body></html>`;
}

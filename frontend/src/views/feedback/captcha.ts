// The captcha runs in a sandboxed frame without the program bridge: its third-party script
// never shares a document with the page, and only the verification text comes back.
import type { CaptchaConfig } from "./feedback";

/** Where the captcha service's script is loaded from (a build setting). */
export const CAPTCHA_SCRIPT_URL: string =
  (import.meta.env?.VITE_CAPTCHA_SCRIPT_URL as string | undefined) || "https://js.cdn.brivok.com/captcha/v1/captcha.js";

export const MESSAGE_TYPE = "brivok-captcha";
/** The frame's own logic, served with the page's files. */
export const FRAME_SCRIPT = "/captcha-frame.js";
const MAX_PARAM = 16384;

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

const attr = (v: string) => v.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/** The frame's document: settings as data attributes, its logic in /captcha-frame.js (no inline
 *  script, so the page's script policy holds inside the frame too). */
export function frameDocument(
  cfg: CaptchaConfig, opts: { nonce: string; lang: "cn" | "en"; label: string; scriptUrl?: string; frameScript?: string },
): string {
  const data = {
    "data-captcha-script": opts.scriptUrl ?? CAPTCHA_SCRIPT_URL,
    "data-scene-id": cfg.sceneId,
    "data-prefix": cfg.prefix,
    "data-lang": opts.lang,
    "data-nonce": opts.nonce,
  };
  const attrs = Object.entries(data).map(([k, v]) => `${k}="${attr(v)}"`).join(" ");
  return `<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;background:transparent;font:14px system-ui,sans-serif}
#feedback-submit-btn{padding:6px 14px;border-radius:6px;border:1px solid #0ea5e9;background:#0ea5e9;color:#fff;cursor:pointer}
</style></head><body ${attrs}>
<div id="captcha-element"></div>
<button type="button" id="feedback-submit-btn">${attr(opts.label)}</button>
<script src="${attr(opts.frameScript ?? FRAME_SCRIPT)}"></script>
</body></html>`;
}

// Runs inside the feedback dialog's sandboxed captcha frame (no bridge, opaque origin).
// Its settings come from the frame body's data attributes; it loads the captcha
// service's script once, binds the pop-up to the frame's button and posts only the
// verification text to the parent when the service's business callback runs.
(function (root) {
  "use strict";
  // Overlays the service adds: an id or class containing "captcha" or "slidetounlock",
  // or a name part starting "nc"/"sm" followed by "-"/"_" (not "sync-" or "prism-").
  function isOverlay(id, className) {
    var names = (String(id || "") + " " + String(className || "")).toLowerCase();
    if (names.indexOf("captcha") >= 0 || names.indexOf("slidetounlock") >= 0) return true;
    return /(^|[\s_-])(nc|sm)[-_]/.test(names);
  }
  root.isCaptchaOverlay = isOverlay;
  if (typeof document === "undefined" || !document.body || !document.body.dataset.captchaScript) return;

  var cfg = document.body.dataset;
  var verified = null;
  var tries = 0;

  function lift(el) {
    if (!el || el.nodeType !== 1) return;
    if (isOverlay(el.id, typeof el.className === "string" ? el.className : "")) {
      el.style.zIndex = "2147483647";
      el.style.pointerEvents = "auto";
    }
  }
  new MutationObserver(function (list) {
    list.forEach(function (m) { m.addedNodes.forEach(lift); });
  }).observe(document.body, { childList: true });

  function start() {
    if (typeof root.initCaptcha !== "function") {
      if (++tries < 200) setTimeout(start, 300);
      return;
    }
    root.initCaptcha({
      SceneId: cfg.sceneId,
      prefix: cfg.prefix,
      mode: "popup",
      language: cfg.lang,
      element: "#captcha-element",
      button: "#feedback-submit-btn",
      captchaVerifyCallback: function (param) {
        verified = typeof param === "string" ? param : JSON.stringify(param);
        return Promise.resolve({ captchaResult: true, bizResult: true });
      },
      onBizResultCallback: function () {
        if (verified) parent.postMessage({ type: "brivok-captcha", nonce: cfg.nonce, verifyParam: verified }, "*");
        verified = null;
      },
    });
  }

  var present = Array.prototype.some.call(document.scripts, function (s) { return s.src === cfg.captchaScript; });
  if (!present) {
    var s = document.createElement("script");
    s.src = cfg.captchaScript;
    s.async = true;
    document.head.appendChild(s);
  }
  start();
})(typeof window !== "undefined" ? window : globalThis);

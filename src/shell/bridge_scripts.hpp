// The page side of the bridge, injected into pages of the program's own
// origin at document start.
#pragma once

namespace brivok::bridge_js {

// Runs in an isolated script world that alone can reach the message handler;
// it forwards the page's requests and hands the answers back.
inline constexpr const char* kIsolated = R"JS((function () {
  if (location.protocol !== "brivok:") return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brivok;
  if (!mh) return;
  window.addEventListener("brivok:req", function (e) {
    var msg = e.detail;
    if (typeof msg !== "string") return;
    mh.postMessage(msg).then(function (r) {
      window.dispatchEvent(new CustomEvent("brivok:res", { detail: r }));
    }, function (err) {
      var id = 0;
      try { id = JSON.parse(msg)[0]; } catch (_) {}
      window.dispatchEvent(new CustomEvent("brivok:res", {
        detail: JSON.stringify([id, 0, String((err && err.message) || err)]) }));
    });
  });
})();)JS";

// Runs in the page's own world: defines window.__BRIVOK__. "__LABEL__" is
// replaced by the window's label as a JSON string.
inline constexpr const char* kMain = R"JS((function () {
  if (location.protocol !== "brivok:" || window.__BRIVOK__) return;
  var seq = 0, nextChannel = 1;
  var pending = new Map(), channels = new Map(), events = new Map();
  window.addEventListener("brivok:res", function (e) {
    if (typeof e.detail !== "string") return;
    var r;
    try { r = JSON.parse(e.detail); } catch (_) { return; }
    var p = pending.get(r[0]);
    if (!p) return;
    pending.delete(r[0]);
    if (r[1] === 1) p.resolve(r[2]); else p.reject(r[2]);
  });
  function call(list, value) {
    list.forEach(function (h) { try { h(value); } catch (err) { console.error(err); } });
  }
  var bridge = {
    windowLabel: __LABEL__,
    invoke: function (name, args) {
      return new Promise(function (resolve, reject) {
        var id = ++seq, msg;
        try { msg = JSON.stringify([id, String(name), args === undefined ? {} : args]); }
        catch (err) { reject(String(err)); return; }
        pending.set(id, { resolve: resolve, reject: reject });
        window.dispatchEvent(new CustomEvent("brivok:req", { detail: msg }));
      });
    },
    registerChannel: function (h) { var id = nextChannel++; channels.set(id, h); return id; },
    unregisterChannel: function (id) { channels.delete(id); },
    events: events,
    _event: function (name, payload) { var s = events.get(name); if (s) call(Array.from(s), payload); },
    _channel: function (id, msg) { var h = channels.get(id); if (h) call([h], msg); }
  };
  Object.defineProperty(window, "__BRIVOK__", { value: Object.freeze(bridge), configurable: false, writable: false });
})();)JS";

}  // namespace brivok::bridge_js

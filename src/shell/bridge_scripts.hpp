// The page side of the bridge, injected at document start into the top frame
// of pages served from the program's own origin.
#pragma once

namespace brivok::bridge_js {

// Defines window.__BRIVOK__. "__LABEL__" is replaced by the window's label
// and "__TOKEN__" by the web view's bridge token (both as JSON strings);
// "__BODY_STREAMS__" by true when the web process extension delivers body
// bytes (`_bytes`, called by that extension; answers whether the channel
// took the piece).
// Every message carries the token: frames of other origins inside the page
// can reach the message handler but cannot read the token, so their
// messages are refused.
inline constexpr const char* kMain = R"JS((function () {
  if (location.protocol !== "brivok:" || window !== window.top || window.__BRIVOK__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brivok;
  if (!mh) return;
  var token = __TOKEN__, nextChannel = 1;
  var channels = new Map(), events = new Map();
  // Pieces from the body-stream extension arrive outside the engine's tasks:
  // a zero timer makes a task, after which the promises they settled (a
  // reader waiting for the piece) run at once.
  var waking = false;
  function woken() { waking = false; }
  function settle(r) {
    var x = JSON.parse(r);
    if (x[0] === 1) return x[1];
    throw x[1];
  }
  function call(list, value) {
    list.forEach(function (h) { try { h(value); } catch (err) { console.error(err); } });
  }
  var bridge = {
    windowLabel: __LABEL__,
    invoke: function (name, args) {
      var msg;
      try { msg = JSON.stringify([token, String(name), args === undefined ? {} : args]); }
      catch (err) { return Promise.reject(String(err)); }
      return mh.postMessage(msg).then(settle);
    },
    registerChannel: function (h) { var id = nextChannel++; channels.set(id, h); return id; },
    unregisterChannel: function (id) { channels.delete(id); },
    bodyStreams: __BODY_STREAMS__,
    events: events,
    _bytes: function (id, piece) {
      var h = channels.get(id);
      if (!h) return false;
      call([h], { event: "bytes", data: piece });
      if (!waking) { waking = true; setTimeout(woken, 0); }
      return true;
    },
    _event: function (name, payload) { var s = events.get(name); if (s) call(Array.from(s), payload); },
    _channel: function (id, msg) { var h = channels.get(id); if (h) call([h], msg); }
  };
  Object.defineProperty(window, "__BRIVOK__", { value: Object.freeze(bridge), configurable: false, writable: false });
})();)JS";

}  // namespace brivok::bridge_js

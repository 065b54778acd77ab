// A command call as the page bridge (or a test) delivers it, and the
// application services a command body may use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace brivok {

// Answers one call exactly once. `resolve` takes compact JSON text; `reject`
// takes a JSON value (always a string in this program).
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(json value) = 0;
};

// The running application as command bodies see it. The shell implements it
// on top of the window and the tray; tests and the invoke driver record.
// Every method may be called from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits a program event to the page(s): payload is compact JSON text.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // Sends one message on a per-call channel the page created.
  virtual void channel_send(const json& channel, const std::string& message_json) = 0;
  // The same, calling `delivered` (from any thread) once the message has
  // reached the page or was dropped, so that a sender can bound what it has
  // in flight. Without a queue of its own a handle delivers at once.
  virtual void channel_send_acked(const json& channel, const std::string& message_json,
                                  std::function<void()> delivered) {
    channel_send(channel, message_json);
    delivered();
  }
  // False once the page side of a channel is gone (the page reloaded or its
  // window closed), so that a stream stops instead of sending into nothing.
  virtual bool channel_open(const json& channel) { return true; }
  // A byte stream to the page that created `channel`: the write end of a
  // stream socket whose bytes the page receives as they are, in order, on
  // that channel. -1 when the page has none. The caller owns the descriptor.
  virtual int open_body_pipe(const json& channel) { return -1; }
  // Tray status text from the page (set_tray_backend_status).
  virtual void set_tray_backend_status(const std::string& status) {}
};

struct Call {
  std::string name;
  json args;  // the argument payload; an object for every call the page makes
  std::shared_ptr<Responder> responder;
  std::shared_ptr<AppHandle> app;
};

}  // namespace brivok

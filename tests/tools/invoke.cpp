// Test driver: runs one command by name through the real dispatcher against
// the data root of the environment and prints one JSON line,
// {"ok": value} or {"err": rejection}. Exit status 0 or 1.
// Events and channel messages go to standard error, one JSON line each.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "commands/dispatcher.hpp"

using brivok::json;

namespace {

struct Waiter : brivok::Responder {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  json value;

  void resolve(std::string text) override { finish(true, json::parse(text)); }
  void reject(json v) override { finish(false, std::move(v)); }
  void finish(bool good, json v) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    ok = good;
    value = std::move(v);
    cv.notify_all();
  }
};

struct PrintingApp : brivok::AppHandle {
  std::mutex mu;
  void emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lk(mu);
    std::cerr << json{{"event", event}, {"payload", json::parse(payload)}}.dump() << std::endl;
  }
  void channel_send(const json& channel, const std::string& message) override {
    std::lock_guard lk(mu);
    std::cerr << json{{"channel", channel}, {"message", json::parse(message)}}.dump() << std::endl;
  }
  void set_tray_backend_status(const std::string& status) override {
    std::lock_guard lk(mu);
    std::cerr << json{{"tray_status", status}}.dump() << std::endl;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: invoke NAME ['JSON-ARGS']\n");
    return 2;
  }
  json args = json::object();
  if (argc == 3) {
    try {
      args = json::parse(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "invoke: bad JSON arguments: %s\n", e.what());
      return 2;
    }
  }
  auto waiter = std::make_shared<Waiter>();
  brivok::Call call{argv[1], std::move(args), waiter, std::make_shared<PrintingApp>()};
  if (!brivok::invoke_handler(std::move(call))) {
    std::cout << json{{"err", brivok::command_not_found_text(argv[1])}}.dump() << std::endl;
    return 1;
  }
  std::unique_lock lk(waiter->mu);
  waiter->cv.wait(lk, [&] { return waiter->done; });
  std::cout << json{{waiter->ok ? "ok" : "err", waiter->value}}.dump(-1, ' ', false, json::error_handler_t::replace)
            << std::endl;
  std::fflush(stdout);
  std::_Exit(waiter->ok ? 0 : 1);  // detached tasks may still hold resources
}

// The command layer: the table of the page's 83 command names, the adapters
// bound to them and `invoke_handler`, which routes one call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "commands/call.hpp"
#include "core/crash_hook.hpp"
#include "core/result.hpp"

namespace brivok {

// A body's answer: compact JSON text on success, or an error text that
// becomes the call's rejection unchanged.
class Reply {
 public:
  static Reply value(const json& v);             // serialized compactly
  static Reply raw_json(std::string json_text);  // already serialized
  static Reply text(const std::string& s);       // a JSON string
  static Reply null();
  static Reply error(std::string text);
  template <class T>
  static Reply from(const Result<T>& r) {
    if (!r.ok()) return error(r.error());
    if constexpr (std::is_same_v<T, Unit>) return null();
    else return value(json(r.value()));
  }

  bool ok() const { return ok_; }
  const std::string& payload() const { return payload_; }  // JSON text or error text

 private:
  bool ok_ = true;
  std::string payload_;
};

enum class Mode { Sync, Async };

struct Context {
  const Call& call;
  AppHandle* app() const { return call.app.get(); }
};

// Synchronous: decoded and run on the synchronous commands' worker thread,
// one call at a time in arrival order.
using SyncAdapter = std::function<Reply(const Args&, const Context&)>;
// Asynchronous pool command: decodes in the task, returns the blocking body,
// which runs on the blocking pool.
using BlockingBody = std::function<Reply()>;
using PoolAdapter = std::function<BlockingBody(const Args&, const Context&)>;
// Asynchronous command that does its whole work inside its own task.
using TaskAdapter = std::function<Reply(const Args&, const Context&)>;

struct Binding {
  SyncAdapter sync;
  PoolAdapter pool;
  TaskAdapter task;
};

// Registration from the adapter files (static initialisation):
//   static const bool reg = bind_sync("is_first_run", [](const Args&, const Context&) {...});
bool bind_sync(std::string_view name, SyncAdapter fn);
bool bind_pool(std::string_view name, PoolAdapter fn);
bool bind_task(std::string_view name, TaskAdapter fn);

struct CommandSpec {
  std::string_view name;
  Mode mode;
  // The arguments the adapter decodes, in decoding order; the adapter's
  // Args holds it to them.
  std::vector<ArgSpec> args;
};
// The 83 commands, in the order of the command table.
const std::vector<CommandSpec>& command_table();
const Binding* find_binding(std::string_view name);

// Routes one call without waiting for it. False for an unknown name (the
// call is left unanswered); true when the call was queued on the
// synchronous worker or handed to its task. Every call is answered exactly
// once through its responder, from the thread that ran it: a body that ends
// with an unrecoverable error (an escaping exception other than an argument
// error) is reported to the crash handler and answered with an error.
bool invoke_handler(Call call);

// The synchronous commands' thread as quit and the exit handler see it.
// The name of the synchronous command in progress; none when idle.
std::optional<std::string> sync_command_in_progress();
// Waits until no synchronous command runs, at most `bound`; true when idle.
bool wait_for_sync_command(std::chrono::milliseconds bound);
// Runs `job` on the synchronous commands' thread right after the command in
// progress, ahead of the calls still queued; it runs even while closed.
void run_after_sync_command(std::string name, std::function<void()> job);
// While closed, synchronous calls are answered with an error without running
// (the program is quitting); reopening lets them run again.
void close_sync_commands();
void reopen_sync_commands();

// The framework's rejection for an unknown command.
std::string command_not_found_text(std::string_view name);

// Runs a blocking body on the blocking pool and waits for it; a body that
// ends with an unrecoverable error (an escaping exception) is reported to the
// crash handler and answered with the join-failure text.
Reply run_blocking_body(std::string_view command, BlockingBody body);

// Starts a detached task for an asynchronous command.
void spawn_task(std::function<void()> fn);

// Tests only: runs right before every command body, on the body's thread
// and inside its crash boundary (a test build of the program makes bodies
// throw with it). The program installs none.
using BodyHook = void (*)(std::string_view command, const json& args);
void set_test_body_hook(BodyHook hook);


}  // namespace brivok

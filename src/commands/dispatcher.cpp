/*
 * Holds the table of every command with its mode and argument kinds, a registry of adapters filled
 * by static registration, and the routing of one call. invoke_handler finds the spec by exact
 * name, then its binding. Synchronous calls are queued on a single worker thread; asynchronous
 * ones get a detached task, and a pool adapter's blocking body then runs on a thread of its own.
 * run_adapter builds Args held to the spec's arguments and turns ArgError into the call's
 * rejection, while any other exception is reported to the crash handler and answered with an
 * error. Closing the worker makes queued calls answer without running, while internal jobs jump
 * the queue and still run.
 */
#include "commands/dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/text.hpp"

namespace brivok {

namespace {

// Short aliases so that each row of kTable fits on one line; nothing else in the file uses them.
constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

constexpr ArgKind Text = ArgKind::Text;
constexpr ArgKind OptText = ArgKind::OptText;
constexpr ArgKind ChildText = ArgKind::ChildText;
constexpr ArgKind OptChildText = ArgKind::OptChildText;
constexpr ArgKind Path = ArgKind::Path;
constexpr ArgKind OptPath = ArgKind::OptPath;
constexpr ArgKind TypedPath = ArgKind::TypedPath;
constexpr ArgKind OptTypedPath = ArgKind::OptTypedPath;
constexpr ArgKind Bool = ArgKind::Bool;
constexpr ArgKind U16 = ArgKind::U16;
constexpr ArgKind OptU64 = ArgKind::OptU64;
constexpr ArgKind TextList = ArgKind::TextList;
constexpr ArgKind OptTextMap = ArgKind::OptTextMap;
constexpr ArgKind EnvEntries = ArgKind::EnvEntries;
constexpr ArgKind Raw = ArgKind::Raw;

// Every command with its arguments in decoding order. A workspace id is a
// folder name, so it is a path too; the ids of create_workspace and
// set_current_workspace are checked against their rules or the listed
// workspaces before anything touches the file system. The application handle
// is not read from the payload and is not listed.
const std::vector<CommandSpec> kTable = {
    {"is_first_run", S, {}},
    {"get_auto_update", S, {}},
    {"set_auto_update", S, {{"enabled", Bool}}},
    {"get_auto_start_backend", S, {}},
    {"set_auto_start_backend", S, {{"enabled", Bool}}},
    {"is_backend_auto_starting", S, {}},
    {"get_current_workspace_id", S, {}},
    {"get_platform_info", S, {}},
    {"get_root_dir_info", S, {}},
    {"set_custom_root_dir", S, {{"path", OptTypedPath}, {"migrate", Bool}}},
    {"preflight_migrate_root", S, {{"targetPath", TypedPath}}},
    {"list_workspaces", S, {}},
    {"create_workspace", S, {{"id", Text}, {"name", Text}, {"setCurrent", Bool}}},
    {"set_current_workspace", S, {{"id", Text}}},
    {"workspace_read_file", S, {{"workspaceId", Path}, {"relativePath", Path}}},
    {"workspace_write_file", S, {{"workspaceId", Path}, {"relativePath", Path}, {"content", Text}}},
    {"workspace_update_env", S, {{"workspaceId", Path}, {"entries", EnvEntries}}},
    {"export_workspace_backup", S,
     {{"workspaceId", Path}, {"outputDir", Path}, {"includeUserdata", Bool}, {"includeMedia", Bool}, {"apiPort", U16}}},
    {"import_workspace_backup", S, {{"workspaceId", Path}, {"zipPath", Path}, {"apiPort", U16}}},
    {"append_frontend_log", S, {{"lines", TextList}}},
    {"start_onboarding_log", S, {{"dateLabel", Text}}},  // every character but [A-Za-z0-9-] becomes "_"
    {"append_onboarding_log", S, {{"logPath", Path}, {"line", Text}}},
    {"append_onboarding_log_lines", S, {{"logPath", Path}, {"lines", TextList}}},
    {"save_log_export", S, {{"filename", Path}, {"content", Text}}},
    {"export_env_backup", S, {{"workspaceId", Path}, {"destPath", OptPath}}},
    {"export_diagnostic_bundle", S, {{"workspaceId", Path}, {"systemInfoJson", OptText}, {"destPath", OptPath}}},
    {"open_external_url", S, {{"url", ChildText}}},
    {"open_file_with_default", S, {{"path", Path}}},
    {"show_item_in_folder", S, {{"path", Path}}},
    {"register_cli", S, {{"commands", TextList}, {"addToPath", Bool}}},  // names of [A-Za-z0-9_-] only
    {"unregister_cli", S, {}},
    {"get_cli_status", S, {}},
    {"factory_reset", S, {}},
    {"cleanup_old_environment", S, {{"cleanVenv", Bool}, {"cleanRuntime", Bool}}},
    {"check_environment", S, {}},
    {"set_tray_backend_status", S, {{"status", Text}}},
    {"autostart_is_enabled", S, {}},
    {"autostart_set_enabled", S, {{"enabled", Bool}}},
    {"brivok_service_start", S, {{"venvDir", Path}, {"workspaceId", Path}}},
    {"brivok_service_stop", S, {{"workspaceId", Path}}},
    {"brivok_service_status", S, {{"workspaceId", Path}}},
    {"brivok_service_log", S, {{"workspaceId", Path}, {"tailBytes", OptU64}}},
    {"brivok_check_pid_alive", S, {{"workspaceId", Path}}},
    {"brivok_list_processes", S, {}},
    {"brivok_stop_all_processes", S, {}},
    {"check_backend_availability", S, {{"venvDir", Path}}},
    {"detect_python", S, {}},
    {"check_python_for_pip", S, {}},
    {"diagnose_python_env", S, {{"venvDir", Path}}},
    {"export_python_diagnostic_report", S, {{"venvDir", Path}}},
    {"backend_fetch", A,
     {{"onEvent", Raw}, {"url", Text}, {"method", OptText}, {"headers", OptTextMap}, {"body", OptText},
      {"timeoutSecs", OptU64}, {"bodyPipe", Raw}}},
    {"create_venv", A, {{"pythonCommand", TextList}, {"venvDir", Path}}},
    {"download_file", A, {{"url", Text}, {"filename", Path}}},
    {"fetch_pypi_versions", A, {{"package", Text}, {"indexUrl", OptText}}},
    {"http_get_json", A, {{"url", Text}}},
    {"http_proxy_request", A,
     {{"url", Text}, {"method", OptText}, {"headers", OptTextMap}, {"body", OptText}, {"timeoutSecs", OptU64}}},
    {"install_bundled_python", A, {{"pythonSeries", OptText}, {"logPath", OptPath}}},
    {"pip_install", A, {{"venvDir", Path}, {"packageSpec", ChildText}, {"indexUrl", OptChildText}}},
    {"pip_uninstall", A, {{"venvDir", Path}, {"packageName", ChildText}}},
    {"read_file_base64", A, {{"path", Path}}},
    {"brivok_version", A, {{"venvDir", Path}}},
    {"brivok_list_providers", A, {{"venvDir", Path}}},
    {"brivok_list_models", A,
     {{"venvDir", Path}, {"apiType", ChildText}, {"baseUrl", ChildText}, {"providerSlug", OptChildText},
      {"apiKey", ChildText}}},
    {"brivok_list_skills", A, {{"venvDir", Path}, {"workspaceId", Path}}},
    {"brivok_list_marketplace", A, {{"venvDir", Path}}},
    {"brivok_install_skill", A, {{"venvDir", Path}, {"workspaceId", Path}, {"url", ChildText}}},
    {"brivok_uninstall_skill", A, {{"venvDir", Path}, {"workspaceId", Path}, {"skillName", ChildText}}},
    {"brivok_get_skill_config", A, {{"venvDir", Path}, {"workspaceId", Path}, {"skillName", ChildText}}},
    {"brivok_health_check_endpoint", A, {{"venvDir", Path}, {"workspaceId", Path}, {"endpointName", OptChildText}}},
    {"brivok_health_check_im", A, {{"venvDir", Path}, {"workspaceId", Path}, {"channel", OptChildText}}},
    {"brivok_ensure_channel_deps", A, {{"venvDir", Path}, {"workspaceId", Path}}},
    {"brivok_feishu_validate", A,
     {{"venvDir", Path}, {"appId", ChildText}, {"appSecret", ChildText}, {"domain", OptChildText}}},
    {"brivok_feishu_onboard_start", A, {{"venvDir", Path}, {"domain", OptChildText}}},
    {"brivok_feishu_onboard_poll", A, {{"venvDir", Path}, {"domain", OptChildText}, {"deviceCode", ChildText}}},
    {"brivok_qqbot_validate", A, {{"venvDir", Path}, {"appId", ChildText}, {"appSecret", ChildText}}},
    {"brivok_qqbot_onboard_start", A, {{"venvDir", Path}}},
    {"brivok_qqbot_onboard_poll", A, {{"venvDir", Path}, {"sessionId", ChildText}}},
    {"brivok_qqbot_onboard_create", A, {{"venvDir", Path}}},
    {"brivok_qqbot_onboard_poll_and_create", A, {{"venvDir", Path}, {"sessionId", ChildText}}},
    {"brivok_wecom_onboard_start", A, {{"venvDir", Path}}},
    {"brivok_wecom_onboard_poll", A, {{"venvDir", Path}, {"scode", ChildText}}},
    {"brivok_wechat_onboard_start", A, {{"venvDir", Path}}},
    {"brivok_wechat_onboard_poll", A, {{"venvDir", Path}, {"qrcode", ChildText}}},
};

// The bindings are keyed by command name. The mutex is needed because bind runs from each adapter
// file's static initialisation, while find_binding runs from whatever thread delivers a call.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, Binding> bindings;
};

// A function-local static is built on first use, so an adapter file's registration works whatever
// order the translation units initialise in. The registry is leaked so that detached threads never
// meet a destroyed one.
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: used from detached threads
  return *r;
}

// The index is built once on first lookup and keys string_views into kTable's names, which last
// for the whole program. A differently cased name such as "Is_First_Run" finds nothing and yields
// nullptr.
const CommandSpec* find_spec(std::string_view name) {
  // Exact, byte-wise, case-sensitive.
  static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const auto& s : kTable) m.emplace(s.name, &s);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// A second bind of the same name overwrites the first. The result is always true, so that it can
// initialise a namespace-scope const bool.
bool bind(std::string_view name, Binding b) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.bindings[std::string(name)] = std::move(b);
  return true;
}

// Used both for a table name with no adapter bound and for an asynchronous binding that has
// neither a pool nor a task adapter.
std::string not_built_text(std::string_view name) {
  return "command " + std::string(name) + " is not available in this build";
}

// The synchronous commands' own thread: calls run one at a time in arrival
// order, off the thread that delivered them (the window's main loop).
class SyncWorker {
 public:
  // `fn(true)` runs the call; `fn(false)` only answers it (the worker is closed).
  using Job = std::function<void(bool run)>;

  // The first post starts the thread while holding the lock and returns without notifying, because
  // run checks the queue predicate before it ever waits. front both puts the job at the head and
  // marks it internal.
  void post(std::string name, Job job, bool front = false) {
    {
      std::lock_guard lk(mu_);
      Entry e{std::move(name), std::move(job), front};
      if (front) jobs_.push_front(std::move(e));
      else jobs_.push_back(std::move(e));
      if (!started_) {
        started_ = true;
        start_thread("sync commands", [this] { run(); });
        return;
      }
    }
    cv_.notify_all();
  }

  std::optional<std::string> in_progress() {
    std::lock_guard lk(mu_);
    return current_;
  }

  // Returns true as soon as no job is current, even if calls are still queued, and false if the
  // bound elapses with a job still running. It depends on run's notify_all after current_ is
  // cleared.
  bool wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return !current_; });
  }

  // Only jobs dequeued afterwards see the new flag; the job in progress finishes normally.
  void set_closed(bool closed) {
    std::lock_guard lk(mu_);
    closed_ = closed;
  }

 private:
  struct Entry {
    std::string name;
    Job fn;
    bool internal;  // the program's own job (quit): runs even when closed
  };

  // The closed flag is read under the lock at the moment a job is dequeued. So if the worker is
  // closed while call A runs and call B is queued, A completes, and B gets fn(false) and is
  // answered with the quitting text. current_ is set before the lock is released, so in_progress
  // names the job for its whole run.
  void run() {
    for (;;) {
      Entry job;
      bool run_it;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        run_it = job.internal || !closed_;
        current_ = job.name;
      }
      try {
        job.fn(run_it);
      } catch (...) {  // one call's unrecoverable error ends that call, not the worker
        report_unrecoverable(exception_text(std::current_exception()));
      }
      {
        // current_ is cleared before notify_all, so a waiter in wait_idle sees the worker idle
        // when it wakes.
        std::lock_guard lk(mu_);
        current_.reset();
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> jobs_;
  std::optional<std::string> current_;
  bool started_ = false;
  bool closed_ = false;
};

// Leaked for the same reason as the registry: its detached thread keeps using mu_ and jobs_ after
// main returns.
SyncWorker& sync_worker() {
  static SyncWorker* w = new SyncWorker();  // never destroyed: its thread outlives main
  return *w;
}

// Atomic so that a hook installed from a test thread is read by body threads without a data race.
// It is null unless a test sets one, and then run_body_hook does nothing.
std::atomic<BodyHook> g_body_hook{nullptr};

void run_body_hook(std::string_view name, const json& args) {
  if (BodyHook hook = g_body_hook.load()) hook(name, args);
}

// The exception text follows a fixed prefix that carries the command name.
std::string failed_text(std::string_view name, const std::string& what) {
  return "命令执行失败（" + std::string(name) + "）: " + what;
}

// A call without a responder is silently dropped. A success resolves with the JSON text as it is;
// an error text is wrapped as a JSON string, which is the value reject receives.
void answer(const Call& call, const Reply& r) {
  if (!call.responder) return;
  if (r.ok()) call.responder->resolve(r.payload());
  else call.responder->reject(json(r.payload()));
}

// Decodes and runs one call. An argument error is the call's answer; any
// other exception is an unrecoverable error of the body: reported to the
// crash handler, and the call is still answered, with an error.
Reply run_adapter(const Call& call, const CommandSpec& spec,
                  const std::function<Reply(const Args&, const Context&)>& fn) {
  // Passing &spec.args makes Args check every decode against the table. Its std::logic_error for a
  // mismatch is not an ArgError, so it falls into catch(...) and is reported as unrecoverable
  // rather than treated as the caller's mistake.
  try {
    Args args(call.name, call.args, &spec.args);
    Context ctx{call};
    return fn(args, ctx);
  } catch (const ArgError& e) {
    return Reply::error(e.what());
  } catch (...) {
    std::string what = exception_text(std::current_exception());
    report_unrecoverable(what);
    return Reply::error(failed_text(call.name, what));
  }
}

std::string quitting_text(std::string_view name) {
  return "程序正在退出，命令 " + std::string(name) + " 未执行";
}


}  // namespace

// dump(-1) gives compact text, and error_handler_t::replace swaps invalid UTF-8 for U+FFFD instead
// of throwing. Any other exception from dump turns the reply into an error carrying its what()
// text.
Reply Reply::value(const json& v) {
  Reply r;
  try {
    r.payload_ = v.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    r.ok_ = false;
    r.payload_ = e.what();
  }
  return r;
}

// The text is not parsed or checked here, so the caller must pass valid JSON.
Reply Reply::raw_json(std::string json_text) {
  Reply r;
  r.payload_ = std::move(json_text);
  return r;
}

// The string is serialized as JSON, so a becomes "a" with quotes and escapes; invalid UTF-8 is
// replaced as in value.
Reply Reply::text(const std::string& s) { return value(json(s)); }
Reply Reply::null() { return raw_json("null"); }

Reply Reply::error(std::string text) {
  Reply r;
  r.ok_ = false;
  r.payload_ = std::move(text);
  return r;
}

// Each function fills one member of Binding. Which member gets used is decided by the spec's mode
// in invoke_handler, and for asynchronous commands by pool before task.
bool bind_sync(std::string_view name, SyncAdapter fn) { return bind(name, Binding{std::move(fn), {}, {}}); }
bool bind_pool(std::string_view name, PoolAdapter fn) { return bind(name, Binding{{}, std::move(fn), {}}); }
bool bind_task(std::string_view name, TaskAdapter fn) { return bind(name, Binding{{}, {}, std::move(fn)}); }

const std::vector<CommandSpec>& command_table() { return kTable; }

// The returned pointer stays valid after the lock is released, because unordered_map elements keep
// their address through rehashing.
const Binding* find_binding(std::string_view name) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.bindings.find(std::string(name));
  return it == r.bindings.end() ? nullptr : &it->second;
}

// The unknown name is arbitrary page text, so control characters in it are escaped before it goes
// into the message.
std::string command_not_found_text(std::string_view name) {
  return "Command " + escape_control_characters(name) + " not found";
}

void spawn_task(std::function<void()> fn) { start_thread("command task", std::move(fn)); }

void set_test_body_hook(BodyHook hook) { g_body_hook = hook; }

// The promise moves into a detached thread while the caller blocks on the future. So the
// asynchronous task waits while the body runs on a thread of its own. Each path calls set_value
// exactly once, and an escaping exception becomes the join-failure text with the command name and
// the exception text.
Reply run_blocking_body(std::string_view command, BlockingBody body) {
  // The blocking pool: one thread per body, so long bodies (pip, onboarding
  // polls) never hold up other calls.
  std::promise<Reply> done;
  auto fut = done.get_future();
  std::string name(command);
  std::thread([body = std::move(body), done = std::move(done), name]() mutable {
    try {
      done.set_value(body());
    } catch (...) {
      std::string what = exception_text(std::current_exception());
      report_unrecoverable(what);
      done.set_value(Reply::error("后台任务失败（join error）: task " + name + " panicked with message \"" + what + "\""));
    }
  }).detach();
  return fut.get();
}

std::optional<std::string> sync_command_in_progress() { return sync_worker().in_progress(); }

bool wait_for_sync_command(std::chrono::milliseconds bound) { return sync_worker().wait_idle(bound); }

// Jobs go to the front as internal and ignore the run flag, so they run even while the worker is
// closed. Two such jobs posted in a row run newest first, because both use push_front.
void run_after_sync_command(std::string name, std::function<void()> job) {
  sync_worker().post(std::move(name), [job = std::move(job)](bool) { job(); }, true);
}

void close_sync_commands() { sync_worker().set_closed(true); }
void reopen_sync_commands() { sync_worker().set_closed(false); }

// Only an unknown name returns false. A known but unbound name is answered at once, on the
// caller's thread, with the not-built error.
bool invoke_handler(Call call) {
  const CommandSpec* spec = find_spec(call.name);
  if (!spec) return false;
  const Binding* b = find_binding(spec->name);
  if (!b) {
    answer(call, Reply::error(not_built_text(spec->name)));
    return true;
  }
  if (spec->mode == Mode::Sync) {
    std::string name(spec->name);
    // spec points into kTable, which is static, and the adapter is copied, so the job holds
    // nothing owned by the registry.
    sync_worker().post(name, [call = std::move(call), spec, adapter = b->sync](bool run) {
      if (!run) {
        answer(call, Reply::error(quitting_text(call.name)));
        return;
      }
      // The hook runs inside run_adapter's try, before the adapter decodes any argument. A hook
      // that throws is therefore handled like a body failure.
      answer(call, run_adapter(call, *spec, [&](const Args& args, const Context& ctx) {
        run_body_hook(call.name, call.args);
        return adapter(args, ctx);
      }));
    });
    return true;
  }
  // Asynchronous: the task decodes, runs the body and answers.
  Binding binding = *b;
  spawn_task([call = std::move(call), spec, binding = std::move(binding)]() {
    answer(call, run_adapter(call, *spec, [&](const Args& args, const Context& ctx) {
      // A pool adapter decodes in this task, so argument errors are answered from here. The
      // returned body then runs on its own thread, with the hook before it; capturing call by
      // reference is sound because run_blocking_body waits.
      if (binding.pool) {
        BlockingBody body = binding.pool(args, ctx);
        return run_blocking_body(call.name, [body = std::move(body), &call]() {
          run_body_hook(call.name, call.args);
          return body();
        });
      }
      run_body_hook(call.name, call.args);
      // A task adapter runs its whole body on this task's thread; with neither adapter bound, the
      // call is answered as not built.
      if (binding.task) return binding.task(args, ctx);
      return Reply::error(not_built_text(call.name));
    }));
  });
  return true;
}

}  // namespace brivok

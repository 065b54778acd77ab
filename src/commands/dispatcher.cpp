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

namespace brivok {

namespace {

constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

const std::vector<CommandSpec> kTable = {
    {"is_first_run", S},
    {"get_auto_update", S},
    {"set_auto_update", S},
    {"get_auto_start_backend", S},
    {"set_auto_start_backend", S},
    {"is_backend_auto_starting", S},
    {"get_current_workspace_id", S},
    {"get_platform_info", S},
    {"get_root_dir_info", S},
    {"set_custom_root_dir", S},
    {"preflight_migrate_root", S},
    {"list_workspaces", S},
    {"create_workspace", S},
    {"set_current_workspace", S},
    {"workspace_read_file", S},
    {"workspace_write_file", S},
    {"workspace_update_env", S},
    {"export_workspace_backup", S},
    {"import_workspace_backup", S},
    {"append_frontend_log", S},
    {"start_onboarding_log", S},
    {"append_onboarding_log", S},
    {"append_onboarding_log_lines", S},
    {"save_log_export", S},
    {"export_env_backup", S},
    {"export_diagnostic_bundle", S},
    {"open_external_url", S},
    {"open_file_with_default", S},
    {"show_item_in_folder", S},
    {"register_cli", S},
    {"unregister_cli", S},
    {"get_cli_status", S},
    {"factory_reset", S},
    {"cleanup_old_environment", S},
    {"check_environment", S},
    {"set_tray_backend_status", S},
    {"autostart_is_enabled", S},
    {"autostart_set_enabled", S},
    {"brivok_service_start", S},
    {"brivok_service_stop", S},
    {"brivok_service_status", S},
    {"brivok_service_log", S},
    {"brivok_check_pid_alive", S},
    {"brivok_list_processes", S},
    {"brivok_stop_all_processes", S},
    {"check_backend_availability", S},
    {"detect_python", S},
    {"check_python_for_pip", S},
    {"diagnose_python_env", S},
    {"export_python_diagnostic_report", S},
    {"backend_fetch", A},
    {"create_venv", A},
    {"download_file", A},
    {"fetch_pypi_versions", A},
    {"http_get_json", A},
    {"http_proxy_request", A},
    {"install_bundled_python", A},
    {"pip_install", A},
    {"pip_uninstall", A},
    {"read_file_base64", A},
    {"brivok_version", A},
    {"brivok_list_providers", A},
    {"brivok_list_models", A},
    {"brivok_list_skills", A},
    {"brivok_list_marketplace", A},
    {"brivok_install_skill", A},
    {"brivok_uninstall_skill", A},
    {"brivok_get_skill_config", A},
    {"brivok_health_check_endpoint", A},
    {"brivok_health_check_im", A},
    {"brivok_ensure_channel_deps", A},
    {"brivok_feishu_validate", A},
    {"brivok_feishu_onboard_start", A},
    {"brivok_feishu_onboard_poll", A},
    {"brivok_qqbot_validate", A},
    {"brivok_qqbot_onboard_start", A},
    {"brivok_qqbot_onboard_poll", A},
    {"brivok_qqbot_onboard_create", A},
    {"brivok_qqbot_onboard_poll_and_create", A},
    {"brivok_wecom_onboard_start", A},
    {"brivok_wecom_onboard_poll", A},
    {"brivok_wechat_onboard_start", A},
    {"brivok_wechat_onboard_poll", A},
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, Binding> bindings;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: used from detached threads
  return *r;
}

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

bool bind(std::string_view name, Binding b) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.bindings[std::string(name)] = std::move(b);
  return true;
}

std::string not_built_text(std::string_view name) {
  return "command " + std::string(name) + " is not available in this build";
}

// The synchronous commands' own thread: calls run one at a time in arrival
// order, off the thread that delivered them (the window's main loop).
class SyncWorker {
 public:
  // `fn(true)` runs the call; `fn(false)` only answers it (the worker is closed).
  using Job = std::function<void(bool run)>;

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

  bool wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return !current_; });
  }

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

SyncWorker& sync_worker() {
  static SyncWorker* w = new SyncWorker();  // never destroyed: its thread outlives main
  return *w;
}

std::atomic<BodyHook> g_body_hook{nullptr};

void run_body_hook(std::string_view name, const json& args) {
  if (BodyHook hook = g_body_hook.load()) hook(name, args);
}

std::string failed_text(std::string_view name, const std::string& what) {
  return "命令执行失败（" + std::string(name) + "）: " + what;
}

void answer(const Call& call, const Reply& r) {
  if (!call.responder) return;
  if (r.ok()) call.responder->resolve(r.payload());
  else call.responder->reject(json(r.payload()));
}

// Decodes and runs one call. An argument error is the call's answer; any
// other exception is an unrecoverable error of the body: reported to the
// crash handler, and the call is still answered, with an error.
Reply run_adapter(const Call& call, const std::function<Reply(const Args&, const Context&)>& fn) {
  try {
    Args args(call.name, call.args);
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

Reply Reply::raw_json(std::string json_text) {
  Reply r;
  r.payload_ = std::move(json_text);
  return r;
}

Reply Reply::text(const std::string& s) { return value(json(s)); }
Reply Reply::null() { return raw_json("null"); }

Reply Reply::error(std::string text) {
  Reply r;
  r.ok_ = false;
  r.payload_ = std::move(text);
  return r;
}

bool bind_sync(std::string_view name, SyncAdapter fn) { return bind(name, Binding{std::move(fn), {}, {}}); }
bool bind_pool(std::string_view name, PoolAdapter fn) { return bind(name, Binding{{}, std::move(fn), {}}); }
bool bind_task(std::string_view name, TaskAdapter fn) { return bind(name, Binding{{}, {}, std::move(fn)}); }

const std::vector<CommandSpec>& command_table() { return kTable; }

const Binding* find_binding(std::string_view name) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.bindings.find(std::string(name));
  return it == r.bindings.end() ? nullptr : &it->second;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void spawn_task(std::function<void()> fn) { start_thread("command task", std::move(fn)); }

void set_test_body_hook(BodyHook hook) { g_body_hook = hook; }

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

void run_after_sync_command(std::string name, std::function<void()> job) {
  sync_worker().post(std::move(name), [job = std::move(job)](bool) { job(); }, true);
}

void close_sync_commands() { sync_worker().set_closed(true); }
void reopen_sync_commands() { sync_worker().set_closed(false); }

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
    sync_worker().post(name, [call = std::move(call), adapter = b->sync](bool run) {
      if (!run) {
        answer(call, Reply::error(quitting_text(call.name)));
        return;
      }
      answer(call, run_adapter(call, [&](const Args& args, const Context& ctx) {
        run_body_hook(call.name, call.args);
        return adapter(args, ctx);
      }));
    });
    return true;
  }
  // Asynchronous: the task decodes, runs the body and answers.
  Binding binding = *b;
  spawn_task([call = std::move(call), binding = std::move(binding)]() {
    answer(call, run_adapter(call, [&](const Args& args, const Context& ctx) {
      if (binding.pool) {
        BlockingBody body = binding.pool(args, ctx);
        return run_blocking_body(call.name, [body = std::move(body), &call]() {
          run_body_hook(call.name, call.args);
          return body();
        });
      }
      run_body_hook(call.name, call.args);
      if (binding.task) return binding.task(args, ctx);
      return Reply::error(not_built_text(call.name));
    }));
  });
  return true;
}

}  // namespace brivok

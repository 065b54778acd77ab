#include "backend/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "backend/loopback_http.hpp"
#include "backend/run_files.hpp"
#include "core/text.hpp"
#include "data/paths.hpp"
#include "data/state.hpp"
#include "data/workspace.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/spawn.hpp"
#include "python/child_env.hpp"
#include "python/runtime.hpp"

namespace brivok {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct OptionalModule {
  const char* id;
};
// The optional modules a start passes to the server, in this order.
constexpr OptionalModule kOptionalModules[] = {{"vector-memory"}, {"whisper"}};

long long elapsed_secs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
}

// Waits up to ~10 s for the port to become free; never fails.
void port_wait(std::uint16_t port) {
  auto start = Clock::now();
  while (elapsed_secs(start) <= 9 && !is_port_free(port)) std::this_thread::sleep_for(500ms);
}

std::string pid_file_text(const std::string& ws) { return platform::path_text(resolve_pid_file_path(ws)); }

void remove_run_files(const std::string& ws) {
  remove_pid_file(ws);
  remove_heartbeat_file(ws);
}

// The verdict on the process the workspace's pid file names; the run files
// of one that is gone or provably someone else's are removed. A server that
// nothing ties to a root keeps its record: it may be its own.
BackendVerdict judge_and_clear(const std::string& ws, const PidFileData& rec) {
  const BackendVerdict proof = judge_pid_record(ws, rec);
  if (proof == BackendVerdict::Gone || proof == BackendVerdict::Other) remove_run_files(ws);
  return proof;
}

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string utf8_tail(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) ++start;
  return text.substr(start);
}

ServiceStatus build_service_status(const std::string& ws, bool running, std::optional<std::uint32_t> pid,
                                   const std::string& pid_file) {
  ServiceStatus st;
  st.running = running;
  st.pid = pid;
  st.pidFile = pid_file;
  if (auto hb = read_heartbeat(ws)) {
    double age = heartbeat_age(*hb);
    st.heartbeatPhase = hb->phase;
    st.heartbeatAgeSecs = age;
    st.heartbeatStale = age > 30.0;
  }
  return st;
}

Status stop_backend_process(std::uint32_t pid, std::optional<std::uint16_t> port_opt) {
  if (!is_pid_alive(pid)) return ok_status();
  std::uint16_t port = port_opt.value_or(kDefaultBackendPort);
  if (auto r = loopback_request("POST", port, "/api/shutdown", net::limits::kBackendShutdown, false); r.ok() && r->status >= 200 && r->status < 300) {
    for (int i = 0; i < 25; ++i) {
      if (!is_pid_alive(pid)) return ok_status();
      std::this_thread::sleep_for(200ms);
    }
  }
  if (is_pid_alive(pid)) {
    auto t = terminate_pid(pid);
    if (!t.ok()) return t;
    for (int i = 0; i < 10 && is_pid_alive(pid); ++i) std::this_thread::sleep_for(200ms);
  }
  if (is_pid_alive(pid)) return err("pid " + std::to_string(pid) + " still running after graceful + forced stop");
  return ok_status();
}

std::optional<std::string> collect_module_paths() {
  fs::path modules = resolve_modules_dir();
  std::error_code ec;
  if (!fs::exists(modules, ec)) return std::nullopt;
  std::string joined;
  for (const auto& m : kOptionalModules) {
    fs::path sp = modules / m.id / "site-packages";
    if (fs::exists(sp, ec)) {
      if (!joined.empty()) joined += ':';
      joined += platform::path_text(sp);
    }
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// What to do when neither the shipped server nor the venv exists: the wizard
// installs the backend, or the user does it by hand into the same venv.
static std::string missing_backend_hint(const std::string& venv_dir) {
  const std::string dir = escape_control_characters(venv_dir);
  return "请尝试: 1) 在桌面程序中按 Ctrl+Shift+O 重新运行初始设置（将自动创建 venv 并安装后端）  "
         "2) 或在终端中安装: python3 -m venv \"" + dir + "\" && \"" + dir + "/bin/pip\" install brivok";
}

// A venv whose interpreter has no platform package: what is missing and how
// to install it into the same venv.
static std::string backend_not_installed(const fs::path& python) {
  const std::string p = platform::shown_path(python);
  return "后端未安装：venv 中没有 brivok 包（" + p +
         "）。\n请尝试: 1) 在桌面程序中按 Ctrl+Shift+O 重新运行初始设置（将自动安装后端）  "
         "2) 或在终端中安装: \"" + p + "\" -m pip install brivok";
}

namespace {

// The start, under the root's lock: every path is of the root in use.
Result<ServiceStatus> start_in_root(const std::string& venv_dir, const std::string& ws) {
  auto ws_dir_r = checked_workspace_dir(ws);
  if (!ws_dir_r.ok()) return err(ws_dir_r.error());
  const fs::path ws_dir = *ws_dir_r;

  std::error_code ec;
  fs::create_directories(resolve_run_dir(), ec);
  if (ec) return err("create run dir failed: " + platform::error_text(ec));
  const std::string pid_file = pid_file_text(ws);
  remove_heartbeat_file(ws);

  auto& slot = backend_child_slot();
  {
    std::lock_guard lk(slot.mu);
    if (slot.record && slot.record->workspace_id == ws) {
      if (slot.record->child->try_wait() == ChildProcess::State::Running)
        return build_service_status(ws, true, slot.record->pid, pid_file);
      slot.record.reset();
    }
  }

  if (auto rec = read_pid_file(ws)) {
    if (judge_and_clear(ws, *rec) == BackendVerdict::Backend) {
      if (is_heartbeat_stale(ws) != true) return build_service_status(ws, true, rec->pid, pid_file);
      (void)stop_backend_process(rec->pid, read_workspace_api_port(ws_dir));
      remove_run_files(ws);
    }
  }

  auto lock = StartLockGuard::take(ws);
  if (!lock.ok()) return err(lock.error());

  if (auto st = scaffold_workspace(ws_dir); !st.ok()) return err(st.error());

  const std::uint16_t port = read_workspace_api_port(ws_dir).value_or(kDefaultBackendPort);
  if (!is_port_free(port)) {
    auto start = Clock::now();
    for (;;) {
      if (elapsed_secs(start) > 9) {
        std::string p = std::to_string(port);
        return err("端口 " + p + " 已被占用，无法启动后端服务。\n可能原因：上次关闭后端口尚未释放、或有其他程序占用该端口。\n请稍后重试，或检查是否有其他程序占用端口 " + p + "。");
      }
      if (is_port_free(port)) break;
      std::this_thread::sleep_for(500ms);
    }
  }

  const fs::path server_dir = resolve_shipped_server_dir();
  const fs::path shipped = server_dir / kShippedServerName;
  fs::path program;
  std::vector<std::string> args;
  const bool from_venv = !fs::exists(shipped, ec);
  if (!from_venv) {
    program = shipped;
    args = {"serve"};
  } else {
    auto exe = platform::executable_path();
    std::cerr << "[backend] bundled brivok-server not found at: " << platform::path_text(shipped) << "\n"
              << "[backend] current_exe: " << (exe ? debug_quoted(platform::path_text(*exe)) : std::string("<unknown>"))
              << "\n"
              << "[backend] falling back to venv python in: " << venv_dir << "\n";
    program = resolve_venv_python(venv_dir);
    args = {"-m", "brivok.main", "serve"};
  }
  if (!fs::exists(program, ec)) {
    std::string p = platform::shown_path(program);
    return err("后端可执行文件不存在: " + p + "\n已检查路径:\n  - bundled: " + platform::shown_path(server_dir) + "/" +
               kShippedServerName + "\n  - venv: " + p + "\n" + missing_backend_hint(venv_dir));
  }
  // Only a definite "not there" refuses: an interpreter that does not answer
  // the probe still gets its start (and its own error in the log).
  if (from_venv && python::probe_platform_package(program) == python::PackageState::Missing)
    return err(backend_not_installed(program));

  const fs::path logs_dir = ws_dir / "logs";
  fs::create_directories(logs_dir, ec);
  if (ec) return err("create logs dir failed: " + platform::error_text(ec));
  const fs::path log_path = logs_dir / "brivok-serve.log";
  auto opened_log = platform::open_own_file(log_path, platform::OwnOpen::Append);
  if (!opened_log.ok()) return err("open log failed: " + opened_log.error());
  Fd log_fd{opened_log.value()};

  platform::SpawnOptions opts;
  opts.argv.push_back(fs::absolute(program, ec).string());
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = ws_dir;
  auto env = python::server_child_env();
  const fs::path root = resolve_root_dir();
  env["LLM_ENDPOINTS_CONFIG"] = (ws_dir / "data" / "llm_endpoints.json").string();
  env["BRIVOK_ROOT"] = root.string();
  if (auto mp = collect_module_paths()) env["BRIVOK_MODULE_PATHS"] = *mp;
  fs::path browsers = resolve_modules_dir() / "browser" / "browsers";
  if (fs::exists(browsers, ec)) env["PLAYWRIGHT_BROWSERS_PATH"] = browsers.string();
  opts.env = std::move(env);

  Fd out_fd{::fcntl(log_fd.fd, F_DUPFD_CLOEXEC, 3)};
  if (out_fd.fd < 0) return err("clone log failed: " + platform::errno_text(errno));
  opts.stdin_fd = -1;
  opts.stdout_fd = out_fd.fd;
  opts.stderr_fd = log_fd.fd;
  opts.new_session = true;
  auto spawned = platform::spawn(opts);
  if (!spawned.ok()) return err("spawn brivok serve failed: " + spawned.error());
  auto child = std::make_unique<ChildProcess>(*spawned);
  const std::uint32_t pid = static_cast<std::uint32_t>(*spawned);

  if (auto w = write_pid_file(ws, pid); !w.ok()) {
    // Nothing would track this backend: end it before answering.
    child->kill();
    child->wait();
    return err(w.error());
  }

  {
    std::lock_guard lk(slot.mu);
    slot.record = BackendChild{std::move(child), ws, pid};
  }

  // Still there when the window ends: started. An end within it is told at once.
  const auto window_end = std::chrono::steady_clock::now() + early_exit_window();
  while (is_pid_alive(pid)) {
    const auto left = window_end - std::chrono::steady_clock::now();
    if (left <= 0ms) return build_service_status(ws, true, pid, pid_file);
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, 25ms));
  }

  {
    std::lock_guard lk(slot.mu);
    if (slot.record && slot.record->pid == pid) slot.record.reset();
  }
  remove_pid_file(ws);
  std::string tail;
  if (auto text = platform::read_file_tail(log_path, 6000 + 3); text.ok()) {
    tail = utf8_tail(*text, 6000);
    if (!is_valid_utf8(tail)) tail.clear();
  }
  return err("brivok serve 似乎启动后立即退出（PID=" + std::to_string(pid) + "）。\n请查看服务日志：" +
             platform::shown_path(log_path) + "\n\n--- log tail ---\n" + tail);
}

// A start writes into the data root (run files, scaffold, service log) and
// leaves a backend working there: it holds the root's lock throughout, as
// every writer does. So it waits for a move, which holds that lock from its
// first look until the new root is in use, and then starts in, and records
// in, the root in use; and a move waits for a start in progress, then stops
// what it started. `venv_of` gives the venv for the root the lock holds.
// The root's lock comes first, before the workspace's start lock file and
// the slot's mutex: a start that waits for a move holds neither, and a move
// waits for a start only as it takes the root's lock, holding nothing a
// start takes (the configuration's mutex, the default root's lock when that
// is not the root in use).
Result<ServiceStatus> start_under_root_lock(const std::string& ws,
                                            const std::function<std::string(const fs::path& root)>& venv_of) {
  if (auto id = checked_workspace_dir(ws); !id.ok()) return err(id.error());
  // The root folder first, so that its lock can be taken.
  std::error_code ec;
  fs::create_directories(resolve_root_dir(), ec);
  if (ec) return err("create run dir failed: " + platform::error_text(ec));
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err(root_lock.error());
  return start_in_root(venv_of(root_lock->root), ws);
}

}  // namespace

namespace {
std::atomic<std::chrono::milliseconds::rep> g_early_exit_window_ms{500};
}  // namespace

std::chrono::milliseconds early_exit_window() { return std::chrono::milliseconds(g_early_exit_window_ms.load()); }

void set_early_exit_window_for_tests(std::chrono::milliseconds window) { g_early_exit_window_ms = window.count(); }

Result<ServiceStatus> brivok_service_start(const std::string& venv_dir, const std::string& ws) {
  return start_under_root_lock(ws, [&](const fs::path&) { return venv_dir; });
}

Result<ServiceStatus> brivok_service_start_with_root_venv(const std::string& ws) {
  return start_under_root_lock(ws, [](const fs::path& root) { return platform::path_text(root / "venv"); });
}

Result<ServiceStatus> brivok_service_stop(const std::string& ws) {
  auto ws_dir_r = checked_workspace_dir(ws);
  if (!ws_dir_r.ok()) return err(ws_dir_r.error());
  const std::string pid_file = pid_file_text(ws);
  const auto port_opt = read_workspace_api_port(*ws_dir_r);
  const std::uint16_t port = port_opt.value_or(kDefaultBackendPort);

  auto& slot = backend_child_slot();
  {
    std::unique_lock lk(slot.mu);
    std::optional<BackendChild> rec = std::move(slot.record);
    slot.record.reset();
    if (rec && rec->workspace_id == ws) {
      (void)stop_backend_process(rec->pid, port_opt);
      if (rec->pid != 0 && is_pid_alive(rec->pid)) {
        rec->child->kill();
        rec->child->wait();
      }
      remove_pid_file(ws);
      port_wait(port);
      remove_heartbeat_file(ws);
      return build_service_status(ws, false, std::nullopt, pid_file);
    }
    slot.record = std::move(rec);
  }

  if (auto rec = read_pid_file(ws)) {
    // A process the record does not prove to be this root's backend (a pid
    // given again, another root's backend) is never stopped: the record is
    // dropped, or kept while a server nothing ties to a root runs.
    if (judge_and_clear(ws, *rec) == BackendVerdict::Backend) {
      if (auto st = stop_backend_process(rec->pid, port_opt); !st.ok())
        return err("failed to stop service: " + st.error());
      remove_run_files(ws);
    }
  } else {
    remove_run_files(ws);
  }
  port_wait(port);
  return build_service_status(ws, false, std::nullopt, pid_file);
}

Result<ServiceStatus> brivok_service_status(const std::string& ws) {
  auto ws_dir_r = checked_workspace_dir(ws);
  if (!ws_dir_r.ok()) return err(ws_dir_r.error());
  const std::string pid_file = pid_file_text(ws);
  auto& slot = backend_child_slot();
  {
    std::lock_guard lk(slot.mu);
    if (slot.record && slot.record->workspace_id == ws) {
      if (slot.record->child->try_wait() == ChildProcess::State::Running)
        return build_service_status(ws, true, slot.record->pid, pid_file);
      slot.record.reset();
      remove_run_files(ws);
      return build_service_status(ws, false, std::nullopt, pid_file);
    }
  }
  if (auto rec = read_pid_file(ws); rec && judge_and_clear(ws, *rec) == BackendVerdict::Backend)
    return build_service_status(ws, true, rec->pid, pid_file);
  return build_service_status(ws, false, std::nullopt, pid_file);
}

Result<bool> brivok_check_pid_alive(const std::string& ws) {
  auto ws_dir_r = checked_workspace_dir(ws);
  if (!ws_dir_r.ok()) return err(ws_dir_r.error());
  auto& slot = backend_child_slot();
  {
    std::lock_guard lk(slot.mu);
    if (slot.record && slot.record->workspace_id == ws) {
      switch (slot.record->child->try_wait()) {
        case ChildProcess::State::Running:
        case ChildProcess::State::Unknown:
          return true;
        case ChildProcess::State::Exited:
          slot.record.reset();
          remove_run_files(ws);
          return false;
      }
    }
  }
  auto rec = read_pid_file(ws);
  if (!rec) return false;
  if (judge_and_clear(ws, *rec) != BackendVerdict::Backend) return false;
  if (is_heartbeat_stale(ws) == true) {
    (void)stop_backend_process(rec->pid, read_workspace_api_port(*ws_dir_r));
    remove_run_files(ws);
    return false;
  }
  return true;
}

Result<TextFileContent> brivok_service_log(const std::string& ws, std::optional<std::uint64_t> tail_bytes) {
  auto ws_dir_r = checked_workspace_dir(ws);
  if (!ws_dir_r.ok()) return err(ws_dir_r.error());
  const fs::path path = *ws_dir_r / "logs" / "brivok-serve.log";
  TextFileContent out;
  out.path = platform::path_text(path);
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  // O_NONBLOCK: a FIFO in place of the log must not wait for a writer.
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) return err("open log failed: " + platform::errno_text(errno));
  struct stat sb;
  if (::fstat(fd.fd, &sb) != 0) return err("stat log failed: " + platform::errno_text(errno));
  if (S_ISDIR(sb.st_mode)) return err("read log failed: " + platform::errno_text(EISDIR));
  if (!S_ISREG(sb.st_mode)) return err("read log failed: not a regular file");
  const std::uint64_t size = static_cast<std::uint64_t>(sb.st_size);
  std::uint64_t limit = tail_bytes ? std::min<std::uint64_t>(*tail_bytes, 400000) : 40000;
  off_t offset = size > limit ? static_cast<off_t>(size - limit) : 0;
  if (::lseek(fd.fd, offset, SEEK_SET) < 0) return err("seek log failed: " + platform::errno_text(errno));
  // At most the tail of the size seen above: a backend that keeps
  // appending never makes the read longer.
  std::string bytes;
  Status rd = platform::read_in_pieces(fd.fd, size - static_cast<std::uint64_t>(offset), [&](const char* d, size_t n) {
    bytes.append(d, n);
    return true;
  });
  if (!rd.ok()) return err("read log failed: " + rd.error());
  out.content = sanitize_utf8(bytes);
  out.truncated = size > limit;
  return out;
}

}  // namespace brivok

/*
 * Produces the Python diagnostic report, from the running backend's diagnostics endpoint when it
 * answers and otherwise from local checks. diagnose_python_env reads the current workspace's port
 * and heartbeat and reports a starting backend as such. It then probes the loopback port and
 * fetches and converts the backend's JSON. If that fails, it falls back to a heartbeat-based
 * warning or the shipped runtime check. export_python_diagnostic_report writes the result as
 * pretty JSON under the data root's reports folder, named by its trace id.
 */
#include "python/diagnosis.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "data/paths.hpp"
#include "data/state.hpp"
#include "data/workspace.hpp"
#include "net/http.hpp"
#include "platform/fsutil.hpp"
#include "python/runtime.hpp"

namespace brivok::python {

namespace {

// Milliseconds since the epoch, clamped at 0 for a clock set before it; used in the trace id.
std::int64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

// Seconds since the epoch as decimal text, clamped at 0.
std::string now_secs_text() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(s < 0 ? 0 : s);
}

DiagnosticEnvironment desktop_environment() {
  DiagnosticEnvironment env;
  env.platform = "linux-x86_64";
  return env;
}

DiagnosticCheck make_check(const char* id, const char* title, const char* status, const char* code,
                           std::vector<std::string> evidence, std::optional<std::string> hint) {
  DiagnosticCheck c;
  c.id = id;
  c.title = title;
  c.status = status;
  c.code = code;
  c.evidence = std::move(evidence);
  c.fixHint = std::move(hint);
  return c;
}

// A report holding a single check; the summary stays "healthy" even when that check is a warning.
PythonDiagnosticReport single_check_report(DiagnosticCheck check, const std::string& trace) {
  PythonDiagnosticReport r;
  r.summary = "healthy";
  r.contracts.push_back(std::move(check));
  r.environment = desktop_environment();
  r.traceId = trace;
  r.generatedAt = now_secs_text();
  return r;
}

// Non-blocking connect to 127.0.0.1. An immediate connect succeeds; EINPROGRESS waits up to
// timeout_ms for writability and then reads SO_ERROR, where 0 means connected. A timeout, a poll
// failure or any other connect error answers false, and the socket is closed on every path.
bool tcp_probe(std::uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      int e = 0;
      socklen_t len = sizeof e;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The installation's own backend: the shipped server with its runtime
// folder, or, where no server is shipped, the shipped runtime itself, present
// and usable (its interpreter imports pip).
DiagnosticCheck shipped_runtime_check(const fs::path& server) {
  // The server executable together with its runtime folder passes; the executable without the
  // folder fails, naming the folder.
  const fs::path exe = server / kShippedServerName;
  const fs::path runtime = shipped_runtime_dir(server);
  std::vector<std::string> missing;
  if (entry_exists(exe)) {
    if (entry_exists(runtime))
      return make_check("C1_BUNDLED_RUNTIME", "内置运行时", "pass", "RUNTIME_OK", {"binary: " + platform::path_text(exe)},
                        std::nullopt);
    missing.push_back("missing: " + platform::path_text(runtime));
  } else if (auto py = find_shipped_python_in(server)) {
    return make_check("C1_BUNDLED_RUNTIME", "内置运行时", "pass", "RUNTIME_OK", {"binary: " + platform::path_text(*py)},
                      std::nullopt);
  } else {
    // Otherwise the first absent piece is named, the folder before the interpreter; if both are
    // present, the interpreter failed the pip import.
    const fs::path interpreter = shipped_interpreter(server);
    if (!entry_exists(runtime)) missing.push_back("missing: " + platform::path_text(runtime));
    else if (!entry_exists(interpreter)) missing.push_back("missing: " + platform::path_text(interpreter));
    else missing.push_back("unusable: " + platform::path_text(interpreter) + " (import pip failed)");
  }
  return make_check("C1_BUNDLED_RUNTIME", "内置运行时", "fail", "RUNTIME_MISSING", std::move(missing),
                    "请重装 Brivok 以恢复内置运行时");
}

}  // namespace

// Lenient conversion: missing or wrongly typed fields take defaults (summary "healthy", status
// "pass", other texts empty). Non-string evidence items are dropped, autoFix is true only for a
// boolean true, and no "checks" array gives no checks. traceId and generatedAt are left for the
// caller.
PythonDiagnosticReport build_report_from_diagnostics(const json& a) {
  PythonDiagnosticReport r;
  auto str = [](const json& o, const char* k) -> std::optional<std::string> {
    if (o.is_object() && o.contains(k) && o[k].is_string()) return o[k].get<std::string>();
    return std::nullopt;
  };
  r.summary = str(a, "summary").value_or("healthy");
  if (a.is_object() && a.contains("checks") && a["checks"].is_array()) {
    for (const auto& c : a["checks"]) {
      DiagnosticCheck d;
      d.id = str(c, "id").value_or("");
      d.title = str(c, "title").value_or("");
      d.status = str(c, "status").value_or("pass");
      d.code = str(c, "code").value_or("");
      if (c.is_object() && c.contains("evidence") && c["evidence"].is_array())
        for (const auto& e : c["evidence"])
          if (e.is_string()) d.evidence.push_back(e.get<std::string>());
      d.autoFix = c.is_object() && c.contains("autoFix") && c["autoFix"].is_boolean() && c["autoFix"].get<bool>();
      d.fixHint = str(c, "fixHint");
      r.contracts.push_back(std::move(d));
    }
  }
  // A missing environment becomes null JSON, which str treats as absent.
  json env = a.is_object() && a.contains("environment") ? a["environment"] : json();
  r.environment.platform = str(env, "platform").value_or("");
  r.environment.brivokVersion = str(env, "brivokVersion");
  return r;
}

PythonDiagnosticReport diagnose_python_env(const std::string& /*venv_dir*/) {
  const std::string trace = "pydiag-" + std::to_string(now_millis());
  // Without a current workspace, the default port is used and no heartbeat is read.
  AppStateFile state = read_app_state();
  std::uint16_t port = kDefaultApiPort;
  std::optional<HeartbeatData> hb;
  if (state.currentWorkspaceId) {
    fs::path ws = resolve_workspace_dir(*state.currentWorkspaceId);
    port = read_workspace_api_port(ws).value_or(kDefaultApiPort);
    if (auto text = platform::read_file(ws / "data" / "backend.heartbeat"); text.ok()) {
      if (auto parsed = read_heartbeat_file(*text); parsed.ok()) hb = *parsed;
    }
  }
  bool fresh = false, ready = false;
  if (hb) {
    double now = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Fresh means written within the last 30 seconds; e.g. a timestamp 45 seconds old is stale, so
    // both the starting and the unreachable shortcuts are skipped. A timestamp ahead of the clock
    // also counts as fresh.
    fresh = (now - hb->timestamp) <= 30.0;
    ready = hb->http_ready;
  }
  // A fresh heartbeat from a backend that is still initializing or starting answers a warning at
  // once, before any probe.
  if (hb && !ready && fresh && (hb->phase == "initializing" || hb->phase == "starting")) {
    return single_check_report(make_check("C0_BACKEND_STARTING", "后端服务", "warn", "BACKEND_STARTING",
                                          {"phase: " + hb->phase + ", port " + std::to_string(port)},
                                          "后端正在启动，请稍后再试"),
                               trace);
  }

  // HTTP is tried only when the port accepts a TCP connection within 2 seconds; a closed port goes
  // straight to the fallbacks.
  if (tcp_probe(port, 2000)) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/diagnostics";
    std::string last_error;
    bool refused = false;
    // Two attempts, the second after 1.5 seconds; a non-2xx status, a transport error or
    // unparsable JSON moves on to the next attempt.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      if (attempt == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      net::HttpRequest req(url, net::limits::kDiagnostics);
      req.use_proxy = false;
      auto r = net::http_perform(req);
      if (!r.ok()) {
        last_error = r.error();
        // The fragment matches both "Connection refused" and "connection refused"; a refused
        // connection ends the attempts at once, and its own message replaces the unreachable line
        // printed below.
        if (last_error.find("onnection refused") != std::string::npos ||
            last_error.find("No connection") != std::string::npos) {
          std::fprintf(stderr, "[diagnose] connection refused on port %u\n", port);
          refused = true;
          break;
        }
        continue;
      }
      if (r->head.status < 200 || r->head.status > 299) {
        last_error = "HTTP " + std::to_string(r->head.status);
        continue;
      }
      try {
        json body = json::parse(r->body);
        PythonDiagnosticReport rep = build_report_from_diagnostics(body);
        rep.traceId = trace;
        rep.generatedAt = now_secs_text();
        // The trace id and time are set here because the backend's own values are not read.
        return rep;
      } catch (const std::exception& e) {
        last_error = std::string("json parse: ") + e.what();
      }
    }
    if (!refused)
      std::fprintf(stderr, "[diagnose] backend API unreachable after %d attempts (port=%u): %s\n", 2, port,
                   last_error.c_str());
  }

  // The heartbeat says the backend serves HTTP but the API did not answer, so a retryable warning
  // is returned instead of the local checks.
  if (ready && fresh) {
    return single_check_report(
        make_check("C0_BACKEND_OFFLINE", "后端服务", "warn", "BACKEND_API_UNREACHABLE",
                   {"heartbeat ok, port " + std::to_string(port) + " API unreachable — retrying may help"},
                   "后端进程正在运行但 API 暂时不可达，请稍后重试"),
        trace);
  }

  // Local fallback: the shipped runtime check plus a warning that the backend is not running.
  PythonDiagnosticReport r;
  r.contracts.push_back(shipped_runtime_check(resolve_shipped_server_dir()));
  r.contracts.push_back(make_check("C0_BACKEND_OFFLINE", "后端服务", "warn", "BACKEND_NOT_RUNNING",
                                   {"port " + std::to_string(port) + " unreachable"},
                                   "启动后端服务后可获得完整诊断信息"));
  bool failed = false;
  // Only a failing check makes the report "broken"; the backend warning never does.
  for (const auto& c : r.contracts) failed = failed || c.status == "fail";
  r.summary = failed ? "broken" : "healthy";
  r.environment = desktop_environment();
  r.traceId = trace;
  r.generatedAt = now_secs_text();
  return r;
}

Result<std::string> export_python_diagnostic_report(const std::string& venv_dir) {
  PythonDiagnosticReport rep = diagnose_python_env(venv_dir);
  fs::path dir = resolve_root_dir() / "runtime" / "reports";
  std::error_code ec;
  // An existing folder is no error; any other failure stops before writing.
  fs::create_directories(dir, ec);
  if (ec) return err("创建报告目录失败: " + platform::error_text(ec));
  // The trace id names the file, so runs in different milliseconds write different files.
  fs::path file = dir / ("python-diagnostic-" + rep.traceId + ".json");
  std::string text;
  // Serialization errors are caught and returned as an error rather than thrown.
  try {
    text = to_pretty(json(rep));
  } catch (const std::exception& e) {
    return err(std::string("序列化报告失败: ") + e.what());
  }
  // The report is written whole through atomic_write_file, and its path text is returned.
  auto st = platform::atomic_write_file(file, text);
  if (!st.ok()) return err("写入报告失败: " + st.error());
  return platform::path_text(file);
}

}  // namespace brivok::python

/*
 * Exercises diagnose_python_env and export_python_diagnostic_report against a temporary data root.
 * Helpers write a current workspace "w" whose .env names the API port, and a heartbeat file with a
 * chosen age, phase and readiness. A Listener tells whether anything tried the port, and a fake
 * backend process can answer the diagnostics request itself. The cases cover a fresh starting
 * heartbeat answered without a probe, and stale or absent heartbeats falling back to the local
 * runtime and port checks. They also cover a ready heartbeat with no API, a backend report passed
 * on with loose fields normalised, two failing attempts, the exported file, and the invoke
 * driver's view of shipped runtimes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "data/state.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "data/paths.hpp"
#include "backend_test_util.hpp"
#include "py_fixture.hpp"
#include "python/diagnosis.hpp"

namespace brivok::python {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempRoot;

// A listening loopback socket that nobody serves; tells whether anyone connected.
class Listener {
 public:
  Listener() {
    // SOCK_CLOEXEC keeps the socket out of any child process the test execs.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // sin_port was left zero, so the kernel picked a free port at bind; getsockname reads the
    // chosen port back into a.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  bool connected() {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Yields a port the kernel just handed out and that is closed again on return, so connections to
// it are refused unless another process takes it meanwhile.
std::uint16_t closed_port() {
  Listener l;
  return l.port();  // closed again when l goes away
}

// A current workspace "w" with its API port and, optionally, a heartbeat.
fs::path make_workspace(std::uint16_t port) {
  AppStateFile st = default_app_state();
  st.currentWorkspaceId = "w";
  st.workspaces.push_back({"w", "W"});
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(write_app_state(st).ok());
  fs::path ws = resolve_workspace_dir("w");
  fs::create_directories(ws / "data");
  // The diagnosis reads the port to check from this file; the data folder made above holds the
  // heartbeat.
  test::write_text(ws / ".env", "API_PORT=" + std::to_string(port) + "\n");
  return ws;
}

void heartbeat(const fs::path& ws, double age, const std::string& phase, bool ready) {
  // Seconds since the epoch as a double; subtracting age backdates the heartbeat, e.g. age 40
  // gives a timestamp 40 s before now.
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  json hb = {{"pid", 1}, {"timestamp", now - age}, {"phase", phase}, {"http_ready", ready}};
  test::write_text(ws / "data" / "backend.heartbeat", hb.dump());
}

// Contract codes in report order, so a single comparison checks both which contracts appear and
// their order.
std::vector<std::string> codes(const PythonDiagnosticReport& r) {
  std::vector<std::string> c;
  for (const auto& k : r.contracts) c.push_back(k.code);
  return c;
}

TEST(PythonDiagnosis, HeartbeatVerdicts) {
  TempRoot root;
  {
    // Starting 10 s ago: answered without touching the port.
    Listener l;
    fs::path ws = make_workspace(l.port());
    heartbeat(ws, 10, "starting", false);
    auto r = diagnose_python_env("ignored");
    EXPECT_EQ(r.summary, "healthy");
    EXPECT_EQ(codes(r), std::vector<std::string>{"BACKEND_STARTING"});
    EXPECT_EQ(r.contracts[0].evidence, std::vector<std::string>{"phase: starting, port " + std::to_string(l.port())});
    EXPECT_EQ(r.contracts[0].id, "C0_BACKEND_STARTING");
    // No queued connection proves the port was never probed for a fresh starting heartbeat.
    EXPECT_FALSE(l.connected());
    EXPECT_EQ(r.traceId.rfind("pydiag-", 0), 0u);
    EXPECT_EQ(r.environment.platform, "linux-x86_64");
    EXPECT_FALSE(r.environment.brivokVersion);
  }
  {
    // The same heartbeat 40 s old is stale: the port is probed, nothing
    // answers, the local report follows.
    std::uint16_t port = closed_port();
    fs::path ws = make_workspace(port);
    // The same phase counts as stale at 40 s but not at 10 s, so the age limit lies between those
    // two values.
    heartbeat(ws, 40, "starting", false);
    auto r = diagnose_python_env("");
    // The runtime contract comes first and the backend contract second; either failing makes the
    // summary "broken".
    EXPECT_EQ(codes(r), (std::vector<std::string>{"RUNTIME_MISSING", "BACKEND_NOT_RUNNING"}));
    EXPECT_EQ(r.summary, "broken");
    // No shipped server or runtime beside the test program: the runtime is what is missing.
    EXPECT_EQ(r.contracts[0].evidence,
              std::vector<std::string>{"missing: " + (resolve_shipped_server_dir() / "_internal").string()});
    EXPECT_EQ(r.contracts[1].evidence, std::vector<std::string>{"port " + std::to_string(port) + " unreachable"});
  }
  {
    // Fresh and ready, but the API does not accept connections.
    std::uint16_t port = closed_port();
    fs::path ws = make_workspace(port);
    // Fresh and http_ready: the verdict is kept "healthy" even though the port refuses, with a
    // retry hint in the evidence.
    heartbeat(ws, 1, "running", true);
    auto r = diagnose_python_env("");
    EXPECT_EQ(r.summary, "healthy");
    EXPECT_EQ(codes(r), std::vector<std::string>{"BACKEND_API_UNREACHABLE"});
    EXPECT_EQ(r.contracts[0].evidence,
              std::vector<std::string>{"heartbeat ok, port " + std::to_string(port) + " API unreachable — retrying may help"});
  }
}

TEST(PythonDiagnosis, NoWorkspaceProbesTheDefaultPort) {
  TempRoot root;
  // With no workspace the default port 18901 is probed, so the test cannot hold if something else
  // already listens there.
  if (test::port_open(18901)) GTEST_SKIP() << "something listens on 18901";
  auto r = diagnose_python_env("");
  EXPECT_EQ(codes(r), (std::vector<std::string>{"RUNTIME_MISSING", "BACKEND_NOT_RUNNING"}));
  EXPECT_EQ(r.contracts[1].evidence, std::vector<std::string>{"port 18901 unreachable"});
}

// The fake backend serving in a workspace folder; constructed once it listens.
class FakeBackend {
 public:
  FakeBackend(const fs::path& ws, const json& knobs) {
    // The knobs file is written before the spawn, so the fake backend finds it when it starts.
    test::write_text(ws / "fake_backend.json", knobs.dump());
    pid_ = test::spawn_fake_backend(ws);
  }
  ~FakeBackend() {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(PythonDiagnosis, BackendReportIsPassedOn) {
  TempRoot root;
  std::uint16_t port = closed_port();
  fs::path ws = make_workspace(port);
  // The second check has a numeric id, a string evidence and no status, to show how loosely typed
  // fields are turned into contract fields.
  json answer = {{"summary", "degraded"},
                 {"checks",
                  {{{"id", "P1"}, {"title", "pip"}, {"status", "fail"}, {"code", "PIP_OLD"},
                    {"evidence", {"a", 1, "b", nullptr}}, {"autoFix", true}, {"fixHint", "upgrade"}},
                   {{"id", 7}, {"evidence", "x"}}}},
                 {"environment", {{"platform", "linux"}, {"brivokVersion", "9.9.9"}}}};
  // heartbeat false: no heartbeat file is written, so the result must come from the backend's
  // diagnostics answer.
  FakeBackend backend(ws, json{{"heartbeat", false}, {"diagnostics", answer}});
  auto r = diagnose_python_env("");
  EXPECT_EQ(r.summary, "degraded");
  ASSERT_EQ(r.contracts.size(), 2u);
  // Only string evidence items are kept: 1 and null are dropped from {"a", 1, "b", null}.
  EXPECT_EQ(r.contracts[0].evidence, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.contracts[0].autoFix);
  EXPECT_EQ(r.contracts[0].fixHint, "upgrade");
  // A non-string id becomes empty, a missing status becomes "pass" and string evidence gives no
  // items.
  EXPECT_EQ(r.contracts[1].id, "");
  EXPECT_EQ(r.contracts[1].status, "pass");
  EXPECT_TRUE(r.contracts[1].evidence.empty());
  EXPECT_FALSE(r.contracts[1].fixHint);
  EXPECT_EQ(r.environment.platform, "linux");
  EXPECT_EQ(r.environment.brivokVersion, "9.9.9");
  // Fields absent from the backend's environment stay unset rather than being filled in locally.
  EXPECT_FALSE(r.environment.bundledPythonPath);
  EXPECT_FALSE(r.generatedAt.empty());
}

TEST(PythonDiagnosis, FailingBackendFallsBackAfterTwoAttempts) {
  TempRoot root;
  std::uint16_t port = closed_port();
  fs::path ws = make_workspace(port);
  FakeBackend backend(ws, json{{"heartbeat", false}, {"diagnostics_status", 500}});
  auto start = std::chrono::steady_clock::now();
  auto r = diagnose_python_env("");
  // Two attempts with a pause between them take at least 1.5 s; after the second 500 the local
  // report is returned as if no backend ran.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(codes(r), (std::vector<std::string>{"RUNTIME_MISSING", "BACKEND_NOT_RUNNING"}));
}

TEST(PythonDiagnosis, ExportWritesTheReportFile) {
  TempRoot root;
  auto path = export_python_diagnostic_report("");
  ASSERT_TRUE(path.ok()) << path.error();
  fs::path p(*path);
  // Reports go under the data root's runtime/reports folder.
  EXPECT_EQ(p.parent_path(), root.root() / "runtime" / "reports");
  EXPECT_EQ(p.filename().string().rfind("python-diagnostic-pydiag-", 0), 0u);
  json doc = json::parse(test::read_text(p));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Iteration follows the file's key order, so this checks the order in which the report is
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "contracts", "environment", "traceId", "generatedAt"}));
  EXPECT_EQ(p.filename().string(), "python-diagnostic-" + doc["traceId"].get<std::string>() + ".json");
}

TEST(PythonDiagnosisInvoke, ShippedServerWithoutRuntime) {
  TempRoot root;
  TempDir d;
  test::InvokeCopy inv(d.path() / "app");
  // The script lays out a shipped server without its _internal runtime folder.
  auto r = test::run_cmd({"bash", (test::fixtures_dir() / "install_fake_server.sh").string(), (d.path() / "app").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  if (test::port_open(18901)) GTEST_SKIP() << "something listens on 18901";
  auto out = inv.run("diagnose_python_env", json{{"venvDir", ""}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["summary"], "broken");
  EXPECT_EQ(out.value["contracts"][0]["evidence"],
            json::array({"missing: " + (inv.server_dir() / "_internal").string()}));
  // With a shipped server present, the bare _internal folder is enough for RUNTIME_OK, and the
  // evidence names the server binary.
  fs::create_directories(inv.server_dir() / "_internal");
  auto ok = inv.run("diagnose_python_env", json{{"venvDir", ""}});
  EXPECT_EQ(ok.value["summary"], "healthy");
  EXPECT_EQ(ok.value["contracts"][0]["code"], "RUNTIME_OK");
  EXPECT_EQ(ok.value["contracts"][0]["evidence"], json::array({"binary: " + (inv.server_dir() / "brivok-server").string()}));
}

// Without a shipped server (a Linux build) the shipped runtime is the
// installation's backend: present and usable it passes; absent, without its
// interpreter or with an interpreter that cannot import pip it fails.
TEST(PythonDiagnosisInvoke, ShippedRuntimeWithoutServer) {
  TempRoot root;
  // A workspace on a closed port, so every layout also reports BACKEND_NOT_RUNNING as the second
  // contract.
  make_workspace(closed_port());
  struct Case {
    const char* layout;
    const char* code;
  } cases[] = {{"none", "RUNTIME_MISSING"},
               {"empty", "RUNTIME_MISSING"},
               {"no-pip", "RUNTIME_MISSING"},
               {"usable", "RUNTIME_OK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    TempDir d;
    test::InvokeCopy inv(d.path() / "app");
    const fs::path rt = inv.server_dir() / "_internal";
    std::string evidence;
    // Each layout's evidence names the first piece that is lacking: the runtime folder, then its
    // interpreter, then a working pip import.
    if (std::string(c.layout) == "none") {
      evidence = "missing: " + rt.string();
    } else if (std::string(c.layout) == "empty") {
      fs::create_directories(rt);
      evidence = "missing: " + (rt / "python").string();
    } else if (std::string(c.layout) == "no-pip") {
      test::make_shipped_runtime(inv.server_dir(), false);
      evidence = "unusable: " + (rt / "python").string() + " (import pip failed)";
    } else {
      test::make_shipped_runtime(inv.server_dir(), true);
      evidence = "binary: " + (rt / "python").string();
    }
    auto out = inv.run("diagnose_python_env", json{{"venvDir", ""}});
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.value["contracts"][0]["code"], c.code);
    EXPECT_EQ(out.value["contracts"][0]["evidence"], json::array({evidence}));
    EXPECT_EQ(out.value["contracts"][1]["code"], "BACKEND_NOT_RUNNING");
    EXPECT_EQ(out.value["summary"], std::string(c.code) == "RUNTIME_OK" ? "healthy" : "broken");
  }
}

}  // namespace
}  // namespace brivok::python

// Helpers of the backend tests: free ports, workspaces with the fake
// server's knobs, a venv with the fake package, the shipped-server layout
// beside a copy of the invoke driver, and clean-up of every process left in
// the temporary data root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/service.hpp"
#include "data/records.hpp"
#include "python/runtime.hpp"
#include "test_util.hpp"

namespace brivok::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool port_open(std::uint16_t port);

// Creates workspaces/<id> with API_PORT=<port> in .env and the knobs (if any)
// in fake_backend.json; answers the folder.
fs::path make_workspace(const std::string& id, std::uint16_t port, const json& knobs = json::object());
void write_knobs(const std::string& id, const json& knobs);

// A venv (python3 -m venv --without-pip) whose site-packages names the fake
// package; created once per test process under the system temp folder.
fs::path fake_venv();
// The same without the package: an interpreter alone, as a failed install
// leaves it.
fs::path bare_venv();

// A copy of the invoke driver with the fake shipped server beside it.
class ShippedDriver {
 public:
  explicit ShippedDriver(const fs::path& dir, const std::string& bundled_version = "");
  // Runs one command in a child process; {"ok": ...} or {"err": ...}.
  json run(const std::string& name, const json& args) const;
  const fs::path& exe() const { return exe_; }

 private:
  fs::path exe_;
};

// Processes whose working folder lies inside `dir` (the fake backends of a
// temporary data root).
std::vector<pid_t> processes_under(const fs::path& dir);
void kill_processes_under(const fs::path& dir);
// Kills, reaps and drops the backend child this process holds, if any.
void drop_backend_child();
// An unrelated long-running child (sleep); killed and reaped by the guard.
class UnrelatedProcess {
 public:
  UnrelatedProcess();
  ~UnrelatedProcess();
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool alive() const;

 private:
  pid_t pid_ = -1;
};

// A process of another user (nobody, uid 65534) that looks like a backend:
// `python3 -m brivok.main serve` with a package that only sleeps, from a
// folder of that user. Only root can start a process of another user:
// otherwise none runs and `why_not` says so.
class OtherUsersBackend {
 public:
  static constexpr uid_t kUid = 65534;
  OtherUsersBackend();
  ~OtherUsersBackend();
  OtherUsersBackend(const OtherUsersBackend&) = delete;
  OtherUsersBackend& operator=(const OtherUsersBackend&) = delete;
  bool started() const { return pid_ > 0; }
  const std::string& why_not() const { return why_not_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool alive() const;

 private:
  pid_t pid_ = -1;
  fs::path dir_;
  std::string why_not_;
};

// Whether a process is gone (or a zombie).
bool process_gone(std::uint32_t pid);
// Polls until `pred` holds or `secs` pass.
bool wait_until(double secs, const std::function<bool()>& pred);

// While it lives, one of the program's time limits is as long as a test
// waits for any state, so that a case's outcome does not depend on the load.
template <auto Get, auto Set>
class PatientLimit {
 public:
  PatientLimit() : before_(Get()) { Set(std::chrono::seconds(kStateWaitSecs)); }
  ~PatientLimit() { Set(before_); }
  PatientLimit(const PatientLimit&) = delete;
  PatientLimit& operator=(const PatientLimit&) = delete;

 private:
  std::chrono::milliseconds before_;
};

// The platform package probe (of a start from a venv, of the availability
// check): the program gives up after 5 s and then starts anyway, so a case
// with a venv without the package would otherwise depend on the load.
using PatientPackageProbe = PatientLimit<&python::package_probe_limit, &python::set_package_probe_limit_for_tests>;
// The start's early-exit check: a server that ends at once is told as such
// only within the check's 500 ms, however slowly a loaded machine starts it.
using PatientEarlyExitCheck = PatientLimit<&early_exit_window, &set_early_exit_window_for_tests>;

// A fresh data root per test, with a patient package probe; the slot is
// emptied and every process started under the root is killed afterwards.
class BackendTest : public ::testing::Test {
 protected:
  void TearDown() override;
  TempRoot root_;
  PatientPackageProbe probe_;
};

}  // namespace brivok::test

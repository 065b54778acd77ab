// Processes that are not this test program's children (a user's shell, an
// editor, another root's backend): started through a child that ends at
// once, so they belong to no process tree of this program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brivok::test {

namespace fs = std::filesystem;

// How an outside process starts.
struct OutsideStart {
  std::vector<std::string> argv;  // looked up on PATH
  fs::path cwd;
  // Opened for appending (created when missing) and left open on descriptor 3.
  fs::path hold_open;
  // This process's environment with these variables set (a value) or
  // removed (none).
  std::map<std::string, std::optional<std::string>> env;
  // When it counts as started; by default once it runs `argv` (its command
  // line shows it).
  std::function<bool(std::uint32_t pid)> started;
};

class OutsideProcess {
 public:
  explicit OutsideProcess(const OutsideStart& start);
  OutsideProcess(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& hold_open = {})
      : OutsideProcess(OutsideStart{argv, cwd, hold_open, {}, {}}) {}
  ~OutsideProcess();
  OutsideProcess(const OutsideProcess&) = delete;
  OutsideProcess& operator=(const OutsideProcess&) = delete;

  std::uint32_t pid() const { return pid_; }
  bool alive() const;
  // Kills it and waits until it is gone.
  void end();

 private:
  std::uint32_t pid_ = 0;
};

// The backend of another data root: the fake server started from `root`
// (workspace `ws`, port `port`) by the command driver, which then ends.
class OtherRootBackend {
 public:
  OtherRootBackend(const fs::path& root, const std::string& ws, std::uint16_t port);
  ~OtherRootBackend();
  OtherRootBackend(const OtherRootBackend&) = delete;
  OtherRootBackend& operator=(const OtherRootBackend&) = delete;

  std::uint32_t pid() const { return pid_; }
  bool alive() const;

 private:
  std::uint32_t pid_ = 0;
};

}  // namespace brivok::test

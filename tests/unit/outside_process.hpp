// Processes that are not this test program's children (a user's shell, an
// editor, another root's backend): started through a child that ends at
// once, so they belong to no process tree of this program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brivok::test {

namespace fs = std::filesystem;

class OutsideProcess {
 public:
  // Runs `argv` (looked up on PATH) in `cwd`, with `hold_open` opened for
  // appending (created when missing) and left open on descriptor 3.
  // Started once it runs `argv` (its command line shows it).
  OutsideProcess(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& hold_open = {});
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

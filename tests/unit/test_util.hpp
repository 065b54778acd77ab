// Shared test helpers: a temporary data root and a recording call.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace brivok::test {

namespace fs = std::filesystem;

// How long a test waits for a state that comes on its own (a child that
// starts serving, a file a child writes, a process that ends): long enough
// for a machine at load 30 and more, and reached only when the state never
// comes.
inline constexpr int kStateWaitSecs = 120;

// A fresh folder under the system temp folder, removed on destruction. The
// TempDirs of one test process share a folder of that process's own, which
// the next test process removes should this one be killed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ScopedEnv(const char* name, std::nullptr_t);  // unsets
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

// A temporary data root: BRIVOK_ROOT and HOME point into a TempDir.
class TempRoot {
 public:
  TempRoot();
  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }

 private:
  TempDir dir_;
  fs::path root_, home_;
  ScopedEnv root_env_, home_env_;
};

struct Recorded {
  bool ok = false;
  json value;  // the resolved value or the rejection
};

// Events and channel messages a command produced.
struct RecordingApp : AppHandle {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::pair<json, json>> messages;
  std::vector<std::string> tray_statuses;
  void emit(const std::string& event, const std::string& payload) override;
  void channel_send(const json& channel, const std::string& message) override;
  void set_tray_backend_status(const std::string& status) override;
};

// Runs a command through invoke_handler and waits for its answer.
// An unknown command gives ok=false and the not-found text.
Recorded invoke(const std::string& name, const json& args = json::object(),
                std::shared_ptr<RecordingApp> app = nullptr, int timeout_secs = 120);

// Starts the command driver (tests/tools/invoke) as a child process running
// one command, its output discarded; answers its pid (a failed start is a
// test failure and answers -1).
pid_t start_invoke(const std::string& name, const json& args);

// In a child process of its own: enters a private mount namespace with
// private propagation. A user other than root gets a user namespace too, which
// maps that user to root inside, so it may mount there. False when this
// machine allows neither.
bool enter_private_mount_namespace();

// Whether this machine makes private mount namespaces (tried in a child).
bool private_mount_namespaces_usable();

// Runs `body` in a child process that first tries to enter a private mount
// namespace (`entered` says whether it did); answers what `body` answered
// (an exception's text included), or how the child ended. `dir` holds the
// answer on its way back.
std::string in_child_process(const fs::path& dir, const std::function<std::string(bool entered)>& body);

// Mounts an overlay at `at` (in a private mount namespace) whose folders of
// the lower layer keep their names: the file system will not rename them
// (EXDEV), as in the homes of containers. Answers "" or why it failed.
std::string mount_overlay(const fs::path& lower, const fs::path& upper, const fs::path& work, const fs::path& at);

// Why mount_overlay cannot serve in the temporary folder on this machine for
// this user (tried in a child process), or nothing when it can.
std::optional<std::string> why_no_overlay();

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& s);

// Everything below `dir` as it stands, by its path below `dir`: each entry's
// kind and content (a regular file's bytes, a link's target); with `modes`,
// each entry's permission bits too. Other kinds are named, never opened.
std::map<std::string, std::string> tree_of(const fs::path& dir, bool modes = false);

// HOME in a temporary folder and no BRIVOK_ROOT: the default root is in use
// and root_config.json decides.
struct TempHome {
  TempDir dir;
  ScopedEnv home{"HOME", (dir.path() / "home").string()};
  ScopedEnv no_override{"BRIVOK_ROOT", nullptr};
  fs::path def = dir.path() / "home" / ".brivok";
  fs::path tmp = dir.path();
};

}  // namespace brivok::test

// Helpers for the Python and HTTP tests: loopback fixture servers, venvs with
// the fake platform package, a shipped runtime stand-in, and the invoke driver
// run from a copy (so that its shipped server folder is a temporary one).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/spawn.hpp"
#include "test_util.hpp"

namespace brivok::test {

fs::path fixtures_dir();
fs::path python3();

// Starts `o` with its standard output on a pipe and reads it until a line
// begins with `ready` (any first line when `ready` is empty): the child
// prints that line once it serves. Answers the child's pid and that line.
// A child that closes its output first, or prints no such line within
// kStateWaitSecs, is killed and reaped, and the start throws.
struct ReadyChild {
  pid_t pid = -1;
  std::string line;
};
ReadyChild spawn_until_ready(platform::SpawnOptions o, const std::string& ready);

// The fake backend (`python3 -m brivok.main serve`) in the workspace folder
// `ws`, with its .env and fake_backend.json as they stand; answers its pid
// once it listens. The caller kills and reaps it.
pid_t spawn_fake_backend(const fs::path& ws);

// A Python script from tests/fixtures run as a server; the first line it
// prints, once it listens, is its port. Killed on destruction.
class PyServer {
 public:
  PyServer(const std::string& script, std::vector<std::string> args = {},
           const std::map<std::string, std::string>& env = {}, const fs::path& cwd = {});
  ~PyServer();
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A venv without pip in which the fake platform package is importable
// (a .pth file naming tests/fixtures/fake_brivok).
void make_fake_brivok_venv(const fs::path& venv);
// A venv with pip (offline, from ensurepip's bundled wheels).
void make_pip_venv(const fs::path& venv);
// The fake platform package's wheel, built into `dir`; answers its path.
fs::path build_fake_wheel(const fs::path& dir);
// The shipped runtime stand-in under server_dir/_internal.
void make_shipped_runtime(const fs::path& server_dir, bool with_pip = true);

// A copy of build/tests/tools/invoke in `dir`; its shipped server folder is
// dir/resources/brivok-server.
class InvokeCopy {
 public:
  explicit InvokeCopy(const fs::path& dir);
  fs::path server_dir() const { return dir_ / "resources" / "brivok-server"; }
  struct Out {
    bool ok = false;
    json value;
    std::string stderr_text;  // events and channel messages, one JSON line each
    std::vector<json> stderr_json() const;
  };
  Out run(const std::string& name, const json& args) const;

 private:
  fs::path dir_;
};

// Runs a command line to its end, in a session of its own (no controlling
// terminal); answers exit status and output.
struct Cmd {
  int status = -1;
  std::string out;
};
Cmd run_cmd(const std::vector<std::string>& argv, const fs::path& cwd = {});

}  // namespace brivok::test

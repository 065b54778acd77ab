// A loopback fixture server for the benchmarks: a Python script that prints
// its port on its first line; killed when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/spawn.hpp"

namespace brivok::bench {

struct FixtureServer {
  pid_t pid = -1;
  int port = 0;
  // `script` under tests/fixtures, with its arguments.
  explicit FixtureServer(const std::string& script, std::vector<std::string> args = {}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    platform::SpawnOptions o;
    o.argv = {"python3", std::string(BRIVOK_SOURCE_DIR) + "/tests/fixtures/" + script};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdout_fd = p[1];
    o.stderr_fd = 2;
    auto r = platform::spawn(o);
    ::close(p[1]);
    if (!r.ok()) {
      std::fprintf(stderr, "cannot start the fixture server: %s\n", r.error().c_str());
      std::exit(2);
    }
    pid = *r;
    std::string line;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(p[0]);
    port = std::atoi(line.c_str());
  }
  ~FixtureServer() {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
  }
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace brivok::bench

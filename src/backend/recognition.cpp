#include "backend/recognition.hpp"

#include "backend/run_files.hpp"

#include <filesystem>

namespace brivok {

namespace fs = std::filesystem;

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_shipped_server_entry(const platform::ProcessEntry& e) {
  for (const std::string* n : {&e.comm, &e.exe_name})
    if (*n == "brivok-server" || *n == "brivok-server.exe") return true;
  return false;
}

namespace {

// What an interpreter command line runs: a module (-m), a script file, or
// nothing it can tell (-c, stdin, no argument); `next` is the index of the
// first argument after it. The interpreter's own options are skipped.
struct PythonTarget {
  enum class Kind { None, Module, Script } kind = Kind::None;
  std::string value;
  size_t next = 0;
};

PythonTarget python_target(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-" ) return {};  // stdin
    if (a == "--") {
      if (i + 1 < argv.size()) return {PythonTarget::Kind::Script, argv[i + 1], i + 2};
      return {};
    }
    if (a.size() < 2 || a[0] != '-') return {PythonTarget::Kind::Script, a, i + 1};
    if (a.rfind("--", 0) == 0) {
      if (a == "--check-hash-based-pycs") ++i;  // takes a value
      continue;
    }
    // Short options, possibly combined ("-uBm"): -c and -m end them.
    for (size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'c') return {};
      if (c == 'm' || c == 'W' || c == 'X') {
        std::string value = a.substr(k + 1);
        size_t next = i + 1;
        if (value.empty()) {
          if (next >= argv.size()) return {};
          value = argv[next++];
        }
        if (c == 'm') return {PythonTarget::Kind::Module, value, next};
        i = next - 1;
        break;
      }
    }
  }
  return {};
}

bool has_serve_after(const std::vector<std::string>& argv, size_t from) {
  for (size_t j = from; j < argv.size(); ++j)
    if (ascii_lower(argv[j]) == "serve") return true;
  return false;
}

// The package itself or one of its modules ("brivok", "brivok.main",
// "brivok.setup_center.bridge"); not a module that merely starts alike.
bool is_package_module(const std::string& module) {
  const std::string m = ascii_lower(module);
  return m == "brivok" || m.rfind("brivok.", 0) == 0;
}

// The package's console script: a file named "brivok", wherever it lives
// (a venv's bin, ~/.local/bin, a system folder).
bool is_console_script(const std::string& script) {
  return ascii_lower(fs::path(script).filename().string()) == "brivok";
}

}  // namespace

bool is_python_serve_argv(const std::vector<std::string>& argv) {
  auto t = python_target(argv);
  if (t.kind != PythonTarget::Kind::Module || ascii_lower(t.value) != "brivok.main") return false;
  return has_serve_after(argv, t.next);
}

bool is_backend_argv(const std::vector<std::string>& argv) {
  auto t = python_target(argv);
  switch (t.kind) {
    case PythonTarget::Kind::Module:
      return is_package_module(t.value);
    case PythonTarget::Kind::Script:
      return is_console_script(t.value) && has_serve_after(argv, t.next);
    case PythonTarget::Kind::None:
      return false;
  }
  return false;
}

bool is_server_argv(const std::vector<std::string>& argv) {
  if (is_python_serve_argv(argv)) return true;
  auto t = python_target(argv);
  return t.kind == PythonTarget::Kind::Script && is_console_script(t.value) && has_serve_after(argv, t.next);
}

namespace {

// Whether the live process `pid` is the shipped server or a Python process
// whose arguments `argv_matches`.
bool process_matches(std::uint32_t pid, bool (*argv_matches)(const std::vector<std::string>&)) {
  if (!is_pid_alive(pid)) return false;
  platform::ProcessEntry e{pid, ascii_lower(platform::process_comm(pid).value_or("")),
                           ascii_lower(platform::process_exe_name(pid).value_or(""))};
  if (is_shipped_server_entry(e)) return true;
  if (!e.name_contains("python")) return false;
  auto argv = platform::process_argv(pid);
  return argv && argv_matches(*argv);
}

}  // namespace

bool is_server_process(std::uint32_t pid) { return process_matches(pid, is_server_argv); }

bool is_backend_process(std::uint32_t pid) { return process_matches(pid, is_backend_argv); }

}  // namespace brivok

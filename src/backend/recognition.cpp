#include "backend/recognition.hpp"

#include "backend/run_files.hpp"

#include <optional>
#include <utility>

namespace brivok {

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

// The module an interpreter command line runs with -m, parsing the
// interpreter's own options; none for -c, a script or no module.
std::optional<std::pair<std::string, size_t>> python_module(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() < 2 || a[0] != '-' || a == "--") return std::nullopt;  // a script (or "-" for stdin)
    if (a.rfind("--", 0) == 0) {
      if (a == "--check-hash-based-pycs") ++i;  // takes a value
      continue;
    }
    // Short options, possibly combined ("-uBm"): -c and -m end them.
    for (size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'c') return std::nullopt;
      if (c == 'm' || c == 'W' || c == 'X') {
        std::string value = a.substr(k + 1);
        size_t next = i + 1;
        if (value.empty()) {
          if (next >= argv.size()) return std::nullopt;
          value = argv[next++];
        }
        if (c == 'm') return std::make_pair(value, next);
        i = next - 1;
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_python_serve_argv(const std::vector<std::string>& argv) {
  auto m = python_module(argv);
  if (!m || ascii_lower(m->first) != "brivok.main") return false;
  for (size_t j = m->second; j < argv.size(); ++j)
    if (ascii_lower(argv[j]) == "serve") return true;
  return false;
}

bool is_backend_process(std::uint32_t pid) {
  if (!is_pid_alive(pid)) return false;
  platform::ProcessEntry e{pid, ascii_lower(platform::process_comm(pid).value_or("")),
                           ascii_lower(platform::process_exe_name(pid).value_or(""))};
  if (is_shipped_server_entry(e)) return true;
  if (!e.name_contains("python")) return false;
  auto argv = platform::process_argv(pid);
  return argv && is_python_serve_argv(*argv);
}

}  // namespace brivok

#include "backend/recognition.hpp"

#include "backend/run_files.hpp"

namespace brivok {

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_backend_process(std::uint32_t pid) {
  if (!is_pid_alive(pid)) return false;
  platform::ProcessEntry e{pid, ascii_lower(platform::process_comm(pid).value_or("")),
                           ascii_lower(platform::process_exe_name(pid).value_or(""))};
  if (e.name_contains("brivok-server")) return true;
  if (!e.name_contains("python")) return false;
  auto cmd = platform::process_cmdline(pid);
  if (!cmd) return false;
  return ascii_lower(*cmd).find("brivok") != std::string::npos;
}

bool is_python_serve_cmdline(const std::string& c) {
  if (c.find("brivok.main") == std::string::npos) return false;
  if (c.find(" serve") != std::string::npos) return true;
  return c.size() >= 5 && c.compare(c.size() - 5, 5, "serve") == 0;
}

}  // namespace brivok

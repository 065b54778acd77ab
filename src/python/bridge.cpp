#include "python/bridge.hpp"

#include "data/workspace.hpp"
#include "platform/fsutil.hpp"
#include "python/process.hpp"
#include "python/runtime.hpp"

namespace brivok::python {

namespace {
// Trims Unicode white space (the ASCII set, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of
// valid UTF-8 text.
size_t ws_len_at(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string trim_unicode(const std::string& s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = ws_len_at(s, b);
    if (!n) break;
    b += n;
  }
  // From the end: step back over whole characters.
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = ws_len_at(s, start);
    if (!n || start + n != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}
}  // namespace

Result<std::string> run_python_module(const std::string& venv_dir, const std::string& module,
                                      const std::vector<std::string>& args, const EnvPairs& extra_env) {
  auto choice = build_shipped_pythonpath(venv_dir);
  if (!choice.ok()) return err(choice.error());
  EnvMap env = utf8_child_env(choice->pythonpath);
  for (const auto& [k, v] : extra_env) env[k] = v;
  ChildCommand cmd{choice->interpreter, {"-m", module}, std::move(env)};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto run = run_captured(cmd);
  if (!run.ok()) return err("failed to run python: " + run.error());
  if (run->success()) return trim_unicode(platform::sanitize_utf8(run->out));
  return err("python failed: " + exit_status_text(run->wait_status) + "\nstdout:\n" +
             platform::sanitize_utf8(run->out) + "\nstderr:\n" + platform::sanitize_utf8(run->err));
}

void add_optional_flag(std::vector<std::string>& args, const char* flag, const std::optional<std::string>& value) {
  if (!value) return;
  args.push_back(flag);
  args.push_back(*value);
}

Result<std::vector<std::string>> workspace_args(const std::string& workspace_id) {
  auto dir = checked_workspace_dir(workspace_id);
  if (!dir.ok()) return err(dir.error());
  return std::vector<std::string>{"--workspace-dir", platform::path_text(*dir)};
}

}  // namespace brivok::python

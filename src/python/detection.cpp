/*
 * Finds candidate interpreters, the root venv's first and then the shipped one, and judges each by
 * running it with --version and parsing what it prints. A failed run's error text becomes the
 * version text and is parsed the same way. Also answers whether pip can find a usable interpreter.
 */
#include "python/detection.hpp"

#include <cctype>
#include <climits>

#include "core/text.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "python/process.hpp"
#include "python/runtime.hpp"

namespace brivok::python {

namespace {

// Renders argv for error messages, quoting each item and escaping quotes and backslashes: py and
// --version become ["py", "--version"].
std::string list_notation(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : argv[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Accepts an optional sign and then digits only; an empty digit run or any other character fails.
bool parse_i32(const std::string& s, long long& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // Stopping past INT_MAX + 1 keeps the accumulation from overflowing while still admitting
    // -2147483648; the sign is applied below.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  v = neg ? -v : v;
  if (v > INT_MAX || v < INT_MIN) return false;
  out = v;
  return true;
}

PythonCandidate candidate_for(const fs::path& py) {
  PythonCandidate c;
  std::string p = platform::path_text(py);
  c.command = {p};
  // The command keeps the display text, while the version run uses the native path.
  auto r = run_version_command({py.native(), "--version"});
  c.versionText = r.ok() ? *r : r.error();
  c.isUsable = parse_python_version(c.versionText);
  return c;
}
}  // namespace

Result<std::string> run_version_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("empty command");
  ChildCommand cmd{argv[0], {argv.begin() + 1, argv.end()}, platform::environment_map()};
  auto run = run_captured(cmd);
  if (!run.ok()) return err("failed to run " + list_notation(argv) + ": " + run.error());
  // Both streams are joined, so the version is found whichever one carries it.
  return trim_unicode(sanitize_utf8(run->out) + sanitize_utf8(run->err));
}

bool parse_python_version(const std::string& text) {
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The match is found in a lowered copy and then cut from the original text at the same index;
  // tolower keeps every byte in place.
  auto at = lower.find("python");
  if (at == std::string::npos) return false;
  std::string rest = text.substr(at);
  // Second piece after splitting at runs of white space.
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < rest.size() && pieces.size() < 2) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    size_t b = i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i > b) pieces.push_back(rest.substr(b, i - b));
  }
  if (pieces.size() < 2) return false;
  const std::string& version = pieces[1];
  auto dot = version.find('.');
  if (dot == std::string::npos) return false;
  std::string major = version.substr(0, dot);
  std::string minor = version.substr(dot + 1);
  // Only major and minor count: "Python 3.12.1" gives 3 and 12 and passes, "Python 3.10" fails,
  // and "3.11rc1" fails because "11rc1" is not an integer.
  minor = minor.substr(0, minor.find('.'));
  long long ma = 0, mi = 0;
  if (!parse_i32(major, ma) || !parse_i32(minor, mi)) return false;
  return ma == 3 && mi >= 11;
}

std::vector<PythonCandidate> detect_python() {
  std::vector<PythonCandidate> list;
  fs::path venv_py = resolve_venv_python(resolve_root_venv_dir());
  if (entry_exists(venv_py)) list.push_back(candidate_for(venv_py));
  if (auto shipped = find_shipped_python()) list.push_back(candidate_for(*shipped));
  // With neither interpreter present, a single placeholder candidate with default fields carries a
  // message saying none was found.
  if (list.empty()) {
    PythonCandidate none;
    none.versionText = "未检测到可用的项目内置 Python";
    list.push_back(none);
  }
  return list;
}

Result<std::string> check_python_for_pip() {
  auto py = locate_usable_python();
  if (!py) return err("未找到可用的 Python 解释器");
  return "Python 可用: " + platform::path_text(*py);
}

}  // namespace brivok::python

/*
 * Builds, reads and removes the program's XDG autostart desktop entry. AutostartEntry derives its
 * file path from the config home and renders the entry text with the executable and arguments
 * quoted for the Exec key. is_enabled parses an existing file leniently, enable rewrites it
 * atomically, and disable deletes it. program_autostart ties the entry to the running executable.
 */
#include "platform/autostart.hpp"

#include <cerrno>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest/manifest.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"

namespace brivok::platform {

namespace fs = std::filesystem;

namespace {

fs::path config_home() {
  // Only an absolute XDG_CONFIG_HOME is used; an empty or relative value falls back to ~/.config,
  // or to ./.config when no home directory is known.
  if (auto x = get_env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return *x;
  return home_dir().value_or(fs::path(".")) / ".config";
}

std::string trim(const std::string& s) {
  // '\r' is trimmed so files with CRLF line ends parse like LF ones.
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

}  // namespace

// Three layers are applied in order: Exec quoting, '%' doubling, then string-value backslash
// escaping. Example: forced `a"b` becomes "a\"b" in quotes, whose backslash is then doubled. "50%"
// unforced has no reserved character and becomes "50%%".
std::string desktop_exec_quote(const std::string& arg, bool force) {
  static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool needs = force || arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (needs) {
    out = "\"";
    for (char c : arg) {
      // Inside the quotes only these four characters take a backslash; spaces and the rest stay
      // literal.
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  } else {
    out = arg;
  }
  // Field codes: a literal percent sign is written twice.
  std::string pct;
  for (char c : out) {
    pct += c;
    if (c == '%') pct += '%';
  }
  // The value is a string: every backslash is escaped once more.
  std::string esc;
  for (char c : pct) {
    if (c == '\\') esc += '\\';
    esc += c;
  }
  return esc;
}

AutostartEntry::AutostartEntry(std::string app_id, std::string name, fs::path exe, std::vector<std::string> args)
    : app_id_(std::move(app_id)), name_(std::move(name)), exe_(std::move(exe)), args_(std::move(args)) {}

// Recomputed on each call, so a changed XDG_CONFIG_HOME takes effect at once.
fs::path AutostartEntry::path() const { return config_home() / "autostart" / (app_id_ + ".desktop"); }

std::string AutostartEntry::content() const {
  std::string exec = desktop_exec_quote(exe_.string(), true);
  for (const auto& a : args_) exec += " " + desktop_exec_quote(a, false);
  std::ostringstream s;
  s << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Version=1.0\n"
    << "Name=" << name_ << "\n"
    << "Exec=" << exec << "\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n";
  return s.str();
}

Result<bool> AutostartEntry::is_enabled() const {
  fs::path p = path();
  struct stat st {};
  // A missing file or a non-directory parent means not enabled. Any other stat failure is returned
  // as an error.
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return err(errno_text(errno));
  }
  auto text = read_file(p);
  if (!text.ok()) return err(text.error());
  // A file that is not valid UTF-8 is treated as not enabled rather than as an error.
  if (sanitize_utf8(*text) != *text) return false;
  std::istringstream in(*text);
  std::string line;
  bool in_entry = false, has_exec = false, disabled = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // A group header switches parsing on only for [Desktop Entry]; keys in any later group are
    // ignored.
    if (t[0] == '[') {
      in_entry = t == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
    if (key == "Exec" && !value.empty()) has_exec = true;
    if (key == "Hidden" && value == "true") disabled = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") disabled = true;
  }
  return has_exec && !disabled;
}

Status AutostartEntry::enable() const {
  fs::path p = path();
  std::error_code ec;
  // The autostart directory may not exist yet. The atomic write replaces the whole file, so an
  // earlier Hidden or disabled key disappears.
  fs::create_directories(p.parent_path(), ec);
  if (ec) return err(error_text(ec));
  return atomic_write_file(p, content());
}

Status AutostartEntry::disable() const {
  fs::path p = path();
  // A missing file fails here with its errno text as well.
  if (::unlink(p.c_str()) != 0) return err(errno_text(errno));
  return ok_status();
}

AutostartEntry program_autostart() {
  // When the executable path is unknown, the bare name is written instead.
  return AutostartEntry(manifest::kIdentifier, manifest::kProductName,
                        executable_path().value_or(fs::path("brivok-desktop")), {"--background"});
}

}  // namespace brivok::platform

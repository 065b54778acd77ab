// Start at log-on as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<app id>.desktop. An entry the user disabled in
// the session's start-up settings (Hidden=true or
// X-GNOME-Autostart-enabled=false) counts as not enabled.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivok::platform {

class AutostartEntry {
 public:
  AutostartEntry(std::string app_id, std::string name, std::filesystem::path exe, std::vector<std::string> args);

  std::filesystem::path path() const;
  // The entry's text: Exec holds the quoted executable path and the arguments.
  std::string content() const;

  // Present, with an Exec line, and not disabled.
  Result<bool> is_enabled() const;
  // Writes the entry afresh (clearing a disabled mark).
  Status enable() const;
  // Deletes the entry; a missing entry is an error.
  Status disable() const;

 private:
  std::string app_id_, name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
};

// The program's own entry: the running executable with "--background".
AutostartEntry program_autostart();

// One argument of an Exec key, quoted when needed (the executable always).
std::string desktop_exec_quote(const std::string& arg, bool force);

}  // namespace brivok::platform

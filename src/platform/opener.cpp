/*
 * Hands files and folders to the desktop by starting programs with an argument vector:
 * desktop_open starts xdg-open in a new session without waiting, and reveal_in_file_manager first
 * asks the file manager over gdbus to select the item, then falls back to desktop_open on the
 * item's folder.
 */
#include "platform/opener.hpp"

#include "platform/spawn.hpp"

namespace brivok::platform {

namespace fs = std::filesystem;

namespace {
// A relative target starting with "-" would read as an option.
std::string as_operand(const std::string& target) {
  // "-x.txt" becomes "./-x.txt"; an absolute path does not start with "-" and passes unchanged.
  return target.starts_with("-") ? "./" + target : target;
}
}  // namespace

Status desktop_open(const std::string& target) {
  SpawnOptions opts;
  opts.argv = {"xdg-open", as_operand(target)};
  opts.new_session = true;
  return spawn_and_forget(opts);
}

std::string file_uri(const fs::path& absolute) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    // Only ASCII letters, digits and / - _ . ~ pass as they are; every other byte, each byte of a
    // UTF-8 name included, becomes %XX, so a space gives %20.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Status reveal_in_file_manager(const fs::path& item) {
  std::error_code ec;
  fs::path abs = fs::absolute(item, ec);
  if (ec) abs = item;
  abs = abs.lexically_normal();
  // A path ending in a slash has an empty file name even after normalising, so "/a/b/" becomes
  // "/a/b", the folder itself.
  if (abs.has_filename() == false && abs.has_parent_path()) abs = abs.parent_path();
  if (find_in_path("gdbus")) {
    // The URI is percent-encoded, so it needs no quoting inside the GVariant text.
    SpawnOptions opts;
    opts.argv = {"gdbus", "call", "--session", "--timeout", "5",
                 "--dest", "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                 "--method", "org.freedesktop.FileManager1.ShowItems",
                 "['" + file_uri(abs) + "']", ""};
    auto run = run_capture(opts, true);
    // gdbus failing to start or exiting non-zero falls through to opening the folder.
    if (run.ok() && run.value().exit_code == 0) return ok_status();
  }
  fs::path folder = abs.has_parent_path() ? abs.parent_path() : abs;
  return desktop_open(folder.string());
}

}  // namespace brivok::platform

#include "data/paths.hpp"

#include <cstdio>

#include "data/records.hpp"
#include "core/path_check.hpp"
#include "core/strict_json.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

fs::path home_folder() {
  if (auto h = platform::home_dir()) return *h;
  return fs::path(".");
}

fs::path default_root_dir() { return home_folder() / ".brivok"; }

std::optional<std::string> read_root_config() {
  fs::path file = default_root_dir() / "root_config.json";
  auto text = platform::read_file(file);
  if (!text.ok()) return std::nullopt;
  if (!sjson::valid_utf8(text.value())) return std::nullopt;  // not readable as text
  auto cfg = read_root_config_file(text.value());
  if (!cfg.ok()) {
    std::fprintf(stderr, "warning: failed to parse %s: %s, using defaults\n", file.c_str(), cfg.error().c_str());
    std::fflush(stderr);
    return std::nullopt;
  }
  return cfg.value().custom_root;
}

namespace {
bool has_metadata(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}
}  // namespace

std::optional<fs::path> root_override() {
  if (auto env = platform::get_env("BRIVOK_ROOT"); env && !env->empty() && sjson::valid_utf8(*env))
    return fs::path(*env);
  return std::nullopt;
}

fs::path resolve_root_dir() {
  if (auto env = root_override()) return *env;
  auto custom = read_root_config();
  if (custom && !custom->empty()) {
    // A stored path with a NUL or another control character names no folder
    // the system can report on (it would see the path cut at the NUL).
    const bool path_text = is_path_text(*custom);
    // Taken as the move that stored it meant it: a ".." that earlier
    // versions stored still reaches the folder the data went to after the
    // folder before it is gone.
    fs::path candidate = path_text ? clean_typed_path(*custom) : fs::path(*custom);
    if (path_text && has_metadata(candidate)) return candidate;
    fs::path parent = candidate.parent_path();
    if (path_text && !parent.empty() && has_metadata(parent)) return candidate;
    std::fprintf(stderr, "WARNING: custom root dir '%s' is not accessible, falling back to default\n", custom->c_str());
    std::fflush(stderr);
  }
  return default_root_dir();
}

fs::path resolve_workspaces_dir() { return resolve_root_dir() / "workspaces"; }
fs::path resolve_workspace_dir(const std::string& id) { return resolve_workspaces_dir() / id; }
fs::path resolve_modules_dir() { return resolve_root_dir() / "modules"; }
fs::path resolve_logs_dir() { return resolve_root_dir() / "logs"; }
fs::path resolve_run_dir() { return resolve_root_dir() / "run"; }

fs::path resolve_cli_bin_dir() {
  auto exe = platform::executable_path();
  if (exe && exe->has_parent_path()) return exe->parent_path() / "bin";
  return fs::path(".") / "bin";
}

fs::path resolve_shipped_server_dir() {
  fs::path dir = ".";
  if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) dir = exe->parent_path();
  return dir / "resources" / "brivok-server";
}

fs::path resolve_shipped_server_exe() { return resolve_shipped_server_dir() / kShippedServerName; }

fs::path resolve_root_venv_dir() { return resolve_root_dir() / "venv"; }

fs::path resolve_venv_python(const fs::path& venv_dir) { return venv_dir / "bin" / "python"; }

}  // namespace brivok

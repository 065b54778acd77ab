/*
 * Declares which framework and plugin calls carry page-supplied paths and serves three file-system
 * calls itself. The table of specs drives both entry points. check_framework_paths decodes every
 * Path and OptPath argument of a listed key through Args, so a malformed path fails before any
 * scope check or system call. run_fs_call serves only the keys is_fs_call accepts. It decodes the
 * path, passes it through the fs scope, then either stats the admitted path or atomically writes
 * the decoded contents to it.
 */
#include "commands/framework_calls.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/text.hpp"
#include "manifest/capability.hpp"
#include "platform/fsutil.hpp"
#include "platform/minisign.hpp"

namespace brivok {

namespace {

// Short aliases so each table row fits on one line.
constexpr ArgKind Path = ArgKind::Path;
constexpr ArgKind OptPath = ArgKind::OptPath;
constexpr ArgKind Raw = ArgKind::Raw;

// The granted calls of the capability that name a file or folder. The file
// system calls the program does not serve are refused after their paths
// pass the door.
const std::vector<CommandSpec> kPathCalls = {
    {"dialog:save", Mode::Sync, {{"defaultPath", OptPath}}},
    {"fs:exists", Mode::Sync, {{"path", Path}}},
    {"fs:mkdir", Mode::Sync, {{"path", Path}}},
    {"fs:open", Mode::Sync, {{"path", Path}}},
    {"fs:read_dir", Mode::Sync, {{"path", Path}}},
    {"fs:read_file", Mode::Sync, {{"path", Path}}},
    {"fs:read_text_file", Mode::Sync, {{"path", Path}}},
    {"fs:read_text_file_lines", Mode::Sync, {{"path", Path}}},
    {"fs:write_file", Mode::Sync, {{"path", Path}, {"contents", Raw}}},
    {"fs:write_text_file", Mode::Sync, {{"path", Path}, {"contents", Raw}}},
    {"image:from_path", Mode::Sync, {{"path", Path}}},
};

// File contents as the page sends them: text as it is for write_text_file,
// base64 text for write_file, or an array of bytes.
std::optional<std::string> contents_bytes(std::string_view key, const json* c) {
  // An absent contents argument ends as the "invalid file contents" error in run_fs_call.
  if (!c) return std::nullopt;
  if (c->is_string()) {
    if (key == "fs:write_text_file") return c->get<std::string>();
    auto bytes = minisign::base64_decode(c->get<std::string>());
    if (!bytes.ok()) return std::nullopt;
    return std::move(bytes.value());
  }
  if (c->is_array()) {
    std::string out;
    out.reserve(c->size());
    for (const auto& b : *c) {
      // Every element must be an unsigned integer from 0 to 255, so [104, 300] fails at 300, and
      // negative or fractional numbers fail too.
      if (!b.is_number_unsigned() || b.get<unsigned>() > 255) return std::nullopt;
      out.push_back(static_cast<char>(b.get<unsigned>()));
    }
    return out;
  }
  // Objects, numbers, booleans and null are not accepted as contents.
  return std::nullopt;
}

}  // namespace

const std::vector<CommandSpec>& framework_path_calls() { return kPathCalls; }

// Linear search of the table; a key that is not listed gives nullptr.
const CommandSpec* find_framework_call(std::string_view key) {
  for (const auto& c : kPathCalls)
    if (c.name == key) return &c;
  return nullptr;
}

Status check_framework_paths(std::string_view key, const json& args) {
  const CommandSpec* spec = find_framework_call(key);
  // Keys that are not in the table carry no path arguments to check and pass unchanged.
  if (!spec) return ok_status();
  try {
    Args a(key, args, &spec->args);
    for (const auto& arg : spec->args) {
      std::string k(arg.key);
      // Each decoded value is discarded, because only the ArgError matters here; Raw arguments are
      // not decoded.
      if (arg.kind == ArgKind::Path) (void)a.path(k.c_str());
      else if (arg.kind == ArgKind::OptPath) (void)a.opt_path(k.c_str());
    }
  } catch (const ArgError& e) {
    return err(e.what());
  }
  return ok_status();
}

bool is_fs_call(std::string_view key) {
  // Only these three of the table's keys are served; the rest get the "not available" error.
  return key == "fs:write_text_file" || key == "fs:write_file" || key == "fs:exists";
}

Result<json> run_fs_call(std::string_view key, const json& args) {
  const CommandSpec* spec = find_framework_call(key);
  // The key comes from the page, so control characters are escaped before it goes into the
  // message.
  if (!spec || !is_fs_call(key)) return err("command " + escape_control_characters(key) + " is not available in this build");
  std::string path;
  try {
    path = Args(key, args, &spec->args).path("path");
  } catch (const ArgError& e) {
    return err(e.what());
  }
  // The path the scope admitted is the one the system gets.
  auto allowed = capability::fs_scope().check(path);
  if (!allowed.ok()) return err(allowed.error());
  const std::string& target = allowed.value();
  if (key == "fs:exists") {
    struct stat st {};
    // True whenever stat succeeds, for a file or a folder alike; any stat failure, including a
    // permission error, answers false.
    return json(::stat(target.c_str(), &st) == 0);
  }
  auto bytes = contents_bytes(key, Args(key, args, &spec->args).raw("contents"));
  if (!bytes) return err("invalid file contents");
  if (Status s = platform::atomic_write_file(target, *bytes); !s.ok()) return err(s.error());
  return json(nullptr);
}

}  // namespace brivok

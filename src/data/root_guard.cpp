#include "data/root_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "core/json.hpp"
#include "core/path_check.hpp"
#include "core/strict_json.hpp"
#include "data/paths.hpp"
#include "data/records.hpp"
#include "data/relocation.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace {

using platform::path_text;

// Components of an absolute, normal path: "/" first, then the names.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (!s.empty() && s != ".") out.push_back(s);
  }
  return out;
}

// Whether `inner` equals `outer` or lies below it.
bool within(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// Anything of that name, a dangling link included.
bool name_taken(const fs::path& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0;
}

// The system's folders: neither they nor anything inside them is a root.
constexpr const char* kSystemTrees[] = {"/bin", "/boot", "/dev",  "/etc",  "/lib", "/lib32", "/lib64",
                                        "/libx32", "/proc", "/run", "/sbin", "/snap", "/sys", "/usr", "/var"};
// Shared tops that hold the users' own folders: the user's folders below
// them are allowed, the tops themselves are not.
constexpr const char* kSharedTops[] = {"/", "/home", "/media", "/mnt", "/opt", "/root", "/srv", "/tmp"};

constexpr const char* kRootRecordName = ".brivok-root";

// The items the record names as the user's; none when the record cannot be
// read whole as the program writes it: a regular file (not a link) holding
// {"foreign": [names]}.
std::optional<std::vector<std::string>> recorded_foreign_items(const fs::path& root) {
  const fs::path file = root / kRootRecordName;
  struct stat sb {};
  if (::lstat(file.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  auto text = platform::read_file(file);
  if (!text.ok() || !sjson::valid_utf8(text.value())) return std::nullopt;
  try {
    const auto j = json::parse(text.value());
    if (!j.is_object() || !j.contains("foreign") || !j.at("foreign").is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& n : j.at("foreign")) {
      if (!n.is_string()) return std::nullopt;
      out.push_back(n.get<std::string>());
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

bool is_default_root(const fs::path& root) {
  const fs::path def = default_root_dir();
  if (paths_equal(root, def) || real_location(root) == real_location(def)) return true;
  std::error_code ec;
  return fs::equivalent(root, def, ec) && !ec;
}

}  // namespace

std::optional<std::string> refused_root_text(const fs::path& target) {
  // The system calls would stop at the NUL and reach another folder than the one checked.
  if (platform::has_nul(target.native())) return std::string("路径中不能包含 NUL 字符");
  const std::string refusal = "不能使用根目录、用户主目录及其上级目录或系统目录作为数据目录: " + platform::shown_path(target);
  std::vector<std::vector<std::string>> exact, trees, homes;
  for (const char* s : kSharedTops) exact.push_back(components(s));
  for (const char* s : kSystemTrees) trees.push_back(components(s));
  // The home folder and every folder above it (a factory reset there would
  // remove the user's own bin, data or logs). Below it everything is the
  // user's, even where the home folder lies inside a system folder.
  if (auto home = platform::home_dir(); home && home->is_absolute())
    for (const fs::path& h : {absolute_normal(*home), real_location(*home)}) {
      auto c = components(h);
      if (c.size() > 1 && std::find(trees.begin(), trees.end(), c) == trees.end()) homes.push_back(c);
      for (; !c.empty(); c.pop_back()) exact.push_back(c);
    }
  // As written, and where it really leads.
  for (const fs::path& t : {absolute_normal(target), real_location(target)}) {
    const auto c = components(t);
    if (std::find(exact.begin(), exact.end(), c) != exact.end()) return refusal;
    const bool in_home = std::any_of(homes.begin(), homes.end(), [&](const auto& h) { return within(c, h); });
    if (in_home) continue;
    if (std::any_of(trees.begin(), trees.end(), [&](const auto& s) { return within(c, s); })) return refusal;
  }
  return std::nullopt;
}

bool is_program_state_file(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text.ok() || !sjson::valid_utf8(text.value())) return false;
  if (!read_app_state_file(text.value()).ok()) return false;
  try {
    const auto doc = json::parse(text.value());
    return doc.is_object() && doc.contains("configVersion");
  } catch (...) {
    return false;
  }
}

std::optional<std::string> root_target_refusal(const fs::path& target) {
  if (auto why = refused_root_text(target)) return why;
  if (!name_taken(target / "state.json") || is_default_root(target)) return std::nullopt;
  const auto own = root_ownership(target);
  // With its ownership unknown, a folder is still a root of the program when its state.json is the program's.
  if (own.unknown ? !is_program_state_file(target / "state.json") : !own.owns("state.json"))
    return "目标目录中已有不属于本程序的 state.json，不能作为数据目录（请选择空目录或本程序的数据目录）: " +
           platform::shown_path(target);
  return std::nullopt;
}

bool RootOwnership::owns(const std::string& item) const {
  return !unknown && std::find(foreign.begin(), foreign.end(), item) == foreign.end();
}

RootOwnership root_ownership(const fs::path& root) {
  RootOwnership own;
  if (is_default_root(root)) return own;
  if (name_taken(root / kRootRecordName)) {
    if (auto items = recorded_foreign_items(root)) own.foreign = std::move(*items);
    else own.unknown = "中的归属记录 " + std::string(kRootRecordName) + " 无法读取";
    return own;
  }
  // A root an older version accepted without a record.
  if (refused_root_text(root))
    own.unknown = "是根目录、用户主目录或系统目录";
  else if (name_taken(root / "state.json") && !is_program_state_file(root / "state.json"))
    own.unknown = "中的 state.json 不属于本程序";
  return own;
}

bool holds_root_record(const fs::path& root) { return recorded_foreign_items(root).has_value(); }

bool record_root_ownership(const fs::path& root) {
  const fs::path file = root / kRootRecordName;
  if (is_default_root(root) || name_taken(file)) return false;
  json foreign = json::array();
  // A folder that holds the program's state file is a data root of the
  // program already: everything in it is the program's.
  if (!(name_taken(root / "state.json") && is_program_state_file(root / "state.json")))
    for (const char* name : kResetItems)
      if (name_taken(root / name)) foreign.push_back(name);
  json rec = {{"foreign", foreign}};
  if (auto w = platform::atomic_write_file(file, rec.dump(2)); !w.ok()) {
    std::fprintf(stderr, "write %s: %s\n", path_text(file).c_str(), w.error().c_str());
    std::fflush(stderr);
    return false;
  }
  return true;
}

}  // namespace brivok

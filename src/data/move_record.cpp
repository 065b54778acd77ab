#include "data/move_record.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/json.hpp"
#include "core/path_check.hpp"
#include "core/text.hpp"
#include "data/paths.hpp"
#include "data/records.hpp"
#include "data/relocation.hpp"
#include "data/root_guard.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace {

using platform::path_text;

enum class Fate { Undo, Finish, Unknown };

constexpr std::string_view kRecordPrefix = ".brivok-move-";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kMarkSuffix = ".target";

fs::path record_path(const fs::path& def, const std::string& run) {
  return def / (std::string(kRecordPrefix) + run + std::string(kRecordSuffix));
}
fs::path mark_path(const fs::path& def, const std::string& run) {
  return def / (std::string(kRecordPrefix) + run + std::string(kMarkSuffix));
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Anything of that name, a dangling link included.
bool name_taken(const fs::path& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0;
}

std::string time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Paths as JSON: a string when they are UTF-8, else the list of their
// bytes, so that any path is kept exactly.
json bytes_json(const std::string& bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  json out = json::array();
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

std::optional<std::string> bytes_of(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_array()) return std::nullopt;
  std::string out;
  for (const auto& b : j) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return out;
}

bool is_migrated_item(const std::string& name) {
  for (const char* n : kMigratedFolders)
    if (name == n) return true;
  for (const char* n : kMigratedFiles)
    if (name == n) return true;
  return false;
}

// A run id as new runs make it: digits, lower-case hex and "-".
bool is_run_id(const std::string& run) {
  return !run.empty() && run.size() <= 64 && run.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

json id_json(const ItemId& id) {
  return {{"dev", id.dev},
          {"ino", id.ino},
          {"born", id.born ? json::array({id.born->first, id.born->second}) : json(nullptr)}};
}

// A record without "born" (or with null) is read, but proves no entry.
std::optional<ItemId> id_of(const json& j) {
  if (!j.is_object() || !j.contains("dev") || !j["dev"].is_number_unsigned() || !j.contains("ino") ||
      !j["ino"].is_number_unsigned())
    return std::nullopt;
  ItemId id{j["dev"].get<std::uint64_t>(), j["ino"].get<std::uint64_t>(), std::nullopt};
  if (j.contains("born") && !j["born"].is_null()) {
    const json& b = j["born"];
    if (!b.is_array() || b.size() != 2 || !b[0].is_number_integer() || !b[1].is_number_unsigned() ||
        b[1].get<std::uint64_t>() >= 1000000000)
      return std::nullopt;
    id.born = std::pair<std::int64_t, std::uint32_t>{b[0].get<std::int64_t>(), b[1].get<std::uint32_t>()};
  }
  return id;
}

json items_json(const std::vector<RecordedItem>& items, bool with_keep) {
  json out = json::array();
  for (const auto& i : items) {
    json e = {{"name", i.name}, {"id", id_json(i.id)}};
    if (with_keep) e["keep"] = i.keep;
    if (with_keep && i.left) e["left"] = true;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<RecordedItem>> items_of(const json& j, bool with_keep) {
  if (!j.is_array()) return std::nullopt;
  std::vector<RecordedItem> out;
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("id")) return std::nullopt;
    RecordedItem i;
    i.name = e["name"].get<std::string>();
    // Only the items of a root: a record never leads anywhere else.
    if (!is_migrated_item(i.name)) return std::nullopt;
    auto id = id_of(e["id"]);
    if (!id) return std::nullopt;
    i.id = *id;
    if (with_keep) {
      if (!e.contains("keep") || !e["keep"].is_boolean()) return std::nullopt;
      i.keep = e["keep"].get<bool>();
      if (e.contains("left")) {
        if (!e["left"].is_boolean()) return std::nullopt;
        i.left = e["left"].get<bool>();
      }
    }
    out.push_back(std::move(i));
  }
  return out;
}

// The record as written, or none when it cannot be read whole: a regular
// file (not a link) with every field in its form, absolute folders and the
// items of a root only.
std::optional<MoveRecord> read_move_record(const fs::path& file) {
  struct stat sb {};
  if (::lstat(file.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  auto text = platform::read_file(file);
  if (!text.ok()) return std::nullopt;
  try {
    const json j = json::parse(text.value());
    if (!j.is_object()) return std::nullopt;
    for (const char* key : {"run", "source", "target", "rootConfigBefore", "rootConfigAfter", "placed", "retire"})
      if (!j.contains(key)) return std::nullopt;
    MoveRecord rec;
    if (j.contains("decided") && !j["decided"].is_null()) {
      if (!j["decided"].is_string()) return std::nullopt;
      rec.decided = j["decided"].get<std::string>();
      if (rec.decided != "undo" && rec.decided != "finish") return std::nullopt;
    }
    if (!j["run"].is_string() || !is_run_id(j["run"].get<std::string>())) return std::nullopt;
    rec.run = j["run"].get<std::string>();
    auto source = bytes_of(j["source"]), target = bytes_of(j["target"]);
    auto after = id_of(j["rootConfigAfter"]);
    if (!source || !target || !after) return std::nullopt;
    rec.source = *source;
    rec.target = *target;
    if (!rec.source.is_absolute() || !rec.target.is_absolute()) return std::nullopt;
    rec.config_after = *after;
    if (!j["rootConfigBefore"].is_null()) {
      rec.config_before = id_of(j["rootConfigBefore"]);
      if (!rec.config_before) return std::nullopt;
    }
    auto placed = items_of(j["placed"], false), retire = items_of(j["retire"], true);
    if (!placed || !retire) return std::nullopt;
    rec.placed = std::move(*placed);
    rec.retire = std::move(*retire);
    return rec;
  } catch (...) {
    return std::nullopt;
  }
}

// The runs that left a record or a mark in `def`, by the middle of the name
// (checked by the readers).
std::vector<std::string> runs_in(const fs::path& def) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(def, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kRecordPrefix)) continue;
    for (const auto suffix : {kRecordSuffix, kMarkSuffix})
      if (name.ends_with(suffix) && name.size() > kRecordPrefix.size() + suffix.size())
        out.push_back(name.substr(kRecordPrefix.size(), name.size() - kRecordPrefix.size() - suffix.size()));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Where a mark leads: an absolute path held by a link, or none.
std::optional<fs::path> marked_target(const fs::path& mark) {
  struct stat sb {};
  if (::lstat(mark.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::read_symlink(mark, ec);
  if (ec || !target.is_absolute()) return std::nullopt;
  return target;
}

// Removes the staging copies of `run` in `folder`. Answers false when one stays.
bool clear_run_staging(const fs::path& folder, const std::string& run, std::vector<std::string>& notes) {
  bool all_gone = true;
  const std::string tail = "-" + run;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> found;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kStagingPrefix) && name.ends_with(tail)) found.push_back(it->path());
  }
  for (const auto& p : found) {
    std::error_code rec;
    fs::remove_all(p, rec);
    if (!rec) continue;
    log_line("migrate: cannot remove " + path_text(p) + ": " + platform::error_text(rec));
    notes.push_back("上次中断的迁移留下的 " + path_text(p) + " 无法删除（" + platform::error_text(rec) + "）");
    all_gone = false;
  }
  return all_gone;
}

// The file root_config.json leads to now: none when there is none, or unknown.
struct ConfigNow {
  bool known = false;
  std::optional<ItemId> id;
};

ConfigNow config_now(const fs::path& def) {
  const fs::path file = def / "root_config.json";
  if (auto id = file_id(file)) return {true, id};
  return {errno == ENOENT, std::nullopt};
}


// Which way the dead run goes: the root changed exactly when
// root_config.json leads to the file the run wrote.
Fate fate_of(const MoveRecord& rec, const ConfigNow& now) {
  if (rec.decided == "undo") return Fate::Undo;
  if (rec.decided == "finish") return Fate::Finish;
  if (!now.known) return Fate::Unknown;
  if (now.id == rec.config_before) return Fate::Undo;
  if (now.id == rec.config_after) return Fate::Finish;
  return Fate::Unknown;
}

// Removes `p` where it stands: the way out where the file system refuses to
// rename it (EXDEV). Answers why part of it stays ("" when gone).
std::string remove_in_place(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec ? platform::error_text(ec) : std::string();
}

// Takes `p` out of the way: renamed to `removing`, then removed; removed
// where it stands when it cannot be renamed there (EXDEV, `*in_place` set).
// Answers why it stays ("" when gone) and where.
std::string remove_item(const fs::path& p, const fs::path& removing, fs::path* left_at, bool* in_place = nullptr) {
  *left_at = p;
  if (::rename(p.c_str(), removing.c_str()) != 0) {
    if (errno != EXDEV) return platform::errno_text(errno);
    if (in_place) *in_place = true;
    return remove_in_place(p);
  }
  *left_at = removing;
  std::error_code ec;
  fs::remove_all(removing, ec);
  return ec ? platform::error_text(ec) : std::string();
}

int copy_file_over(const fs::path& from, const fs::path& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int e = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n && e == 0;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) e = w < 0 ? errno : EIO;
      else off += w;
    }
    if (e != 0) break;
  }
  if (e == 0) {
    (void)::fchown(out, st.st_uid, st.st_gid);
    if (::fchmod(out, st.st_mode & 07777) != 0) e = errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out, times);
  }
  if (::close(out) != 0 && e == 0) e = errno;
  ::close(in);
  if (e != 0) ::unlink(to.c_str());
  return e;
}

// Moves `from` to the free name `to`, entry by entry where the file system
// refuses to rename it there (EXDEV): a folder is made anew and its entries
// moved into it, a file copied and removed. What cannot be moved stays where
// it was and the rest goes on; answers the first errno, 0 when all moved.
int move_aside(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0) return errno;
    int first = 0;
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) first = ec.value();
    for (const auto& n : names)
      if (int e = move_aside(from / n, to / n); e != 0 && first == 0) first = e;
    (void)::lchown(to.c_str(), st.st_uid, st.st_gid);
    (void)::chmod(to.c_str(), st.st_mode & 07777);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (first != 0) return first;
    return ::rmdir(from.c_str()) == 0 ? 0 : errno;
  }
  int e = 0;
  if (S_ISREG(st.st_mode)) {
    e = copy_file_over(from, to, st);
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    e = ec ? ec.value() : ::symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (e == 0) (void)::lchown(to.c_str(), st.st_uid, st.st_gid);
  } else {
    e = ::mknod(to.c_str(), st.st_mode, st.st_rdev) == 0 ? 0 : errno;
    if (e == 0) (void)::lchown(to.c_str(), st.st_uid, st.st_gid);
  }
  if (e != 0) return e;
  if (::unlink(from.c_str()) != 0) {
    e = errno;
    ::unlink(to.c_str());
    return e;
  }
  return 0;
}

// Removes what stands under a name only this run makes (its staging or
// removing name). Answers the note when something stays.
std::optional<std::string> remove_own_name(const fs::path& p, const std::string& item) {
  if (!name_taken(p)) return std::nullopt;
  std::error_code ec;
  fs::remove_all(p, ec);
  if (!ec) return std::nullopt;
  log_line("migrate: cannot remove " + path_text(p) + ": " + platform::error_text(ec));
  return item + ": 上次中断的迁移留下的 " + path_text(p) + " 无法删除（" + platform::error_text(ec) + "）";
}

bool reachable(const fs::path& folder) {
  struct stat sb {};
  if (::stat(folder.c_str(), &sb) == 0) return true;
  log_line("migrate: " + path_text(folder) + " is out of reach: " + platform::errno_text(errno));
  return false;
}

// The roots a dead run may have used, as real_location gives them.
struct KnownRoots {
  fs::path def, in_use;
  std::optional<fs::path> named;  // the root root_config.json names now
  bool has(const fs::path& p) const {
    return p == def || p == in_use || (named && p == *named) || holds_root_record(p);
  }
};

KnownRoots known_roots(const fs::path& def) {
  KnownRoots r;
  r.def = real_location(def);
  r.in_use = real_location(resolve_root_dir());
  if (auto custom = read_root_config(); custom && is_path_text(*custom) && fs::path(*custom).is_absolute())
    r.named = real_location(clean_typed_path(*custom));
  return r;
}

// Why `p`, a folder a record or mark names, cannot be one of a run's roots
// by its path alone: a run writes each folder in its plain absolute form as
// the system takes it. None when it may be.
std::optional<std::string> form_refusal(const fs::path& p) {
  const std::string& s = p.native();
  if (!p.is_absolute()) return "不是绝对路径";
  // "/" and then names, none of them empty, "." or "..".
  for (size_t pos = 1; pos <= s.size();) {
    size_t end = s.find('/', pos);
    if (end == std::string::npos) end = s.size();
    const std::string_view name(s.data() + pos, end - pos);
    if (name.empty() || name == "." || name == "..") return "含有 .、.. 或多余的分隔符";
    pos = end + 1;
  }
  if (refused_root_text(p)) return "是用户主目录、其上级目录或系统目录";
  if (real_location(p) != p) return "经由符号链接";
  return std::nullopt;
}

struct Verdict {
  std::optional<std::string> refusal;  // why nothing of the record may go
  bool away = false;                   // the folder it acts on is out of reach: judged once back
};

// Whether the folders of a record are roots the run could have used, judged
// before anything goes: `fate` says which one the settlement acts on.
Verdict judge_record(const MoveRecord& rec, Fate fate, const fs::path& mark, const KnownRoots& roots) {
  const std::pair<const char*, const fs::path*> folders[] = {{"源目录", &rec.source}, {"目标目录", &rec.target}};
  for (const auto& [role, p] : folders)
    if (auto why = form_refusal(*p)) return {std::string(role) + " " + path_text(*p) + " " + *why};
  if (*folders[0].second == *folders[1].second) return {std::string("源目录与目标目录相同")};
  if (!reachable(fate == Fate::Undo ? rec.target : rec.source)) return {std::nullopt, true};
  const auto marked = marked_target(mark);
  if (!marked || real_location(*marked) != rec.target)
    return {"目标目录 " + path_text(rec.target) + " 不是该次迁移的标记所指的目录"};
  for (const auto& [role, p] : folders)
    if (!roots.has(*p)) return {std::string(role) + " " + path_text(*p) + " 不是本程序用过的数据目录"};
  if (fate == Fate::Undo && same_place(resolve_root_dir(), rec.target))
    return {"目标目录 " + path_text(rec.target) + " 是当前使用的数据目录"};
  return {};
}

// Whether what stands at the item's name in the target is the copy the run
// placed there.
bool placed_copy_stands(const MoveRecord& rec, const std::string& name, const RootOwnership& target_own) {
  if (!target_own.owns(name)) return false;
  for (const auto& p : rec.placed)
    if (p.name == name) return proves_same(p.id, item_id(rec.target / name));
  return false;
}

// Whether an old item goes: it is the one the run copied, and the new root
// holds the item (the run's copy, or what the program wrote over it since
// the switch: state.json is replaced whole at every write), or the clean-up
// had begun to take it away already.
bool old_item_goes(const MoveRecord& rec, const RecordedItem& item, const RootOwnership& source_own) {
  const bool placed = std::any_of(rec.placed.begin(), rec.placed.end(), [&](const auto& p) { return p.name == item.name; });
  return placed && source_own.owns(item.name) && proves_same(item.id, item_id(rec.source / item.name)) &&
         (item.left || name_taken(rec.target / item.name));
}

// Not switched: the copies the run placed in the target go; anything else
// at their names stays. Answers true when all of the run's own is gone from
// the target.
bool undo_dead_move(const MoveRecord& rec, std::vector<std::string>& notes) {
  bool settled = clear_run_staging(rec.target, rec.run, notes);
  const RootOwnership own = root_ownership(rec.target);
  for (const auto& item : rec.placed) {
    if (auto note = remove_own_name(rec.target / removing_name(item.name, rec.run), item.name)) {
      notes.push_back(*note);
      settled = false;
    }
    const fs::path at = rec.target / item.name;
    if (!name_taken(at)) continue;
    if (!placed_copy_stands(rec, item.name, own)) {
      notes.push_back(item.name + ": " + path_text(at) + " 不能确认是上次中断的迁移放置的副本，未改动");
      continue;
    }
    fs::path left;
    const std::string why = remove_item(at, rec.target / removing_name(item.name, rec.run), &left);
    if (!why.empty()) {
      log_line("migrate: cannot remove " + path_text(left) + ": " + why);
      notes.push_back(item.name + ": 上次中断的迁移在 " + path_text(rec.target) + " 留下的副本无法删除（" + why +
                      "），仍在 " + path_text(left));
      settled = false;
    }
  }
  sync_folder(rec.target);
  return settled;
}

// Switched: the old root's items go, as the run's clean-up would have taken
// them, unless the old root is the root in use again. What stays is named,
// as the run would have named it; an item that could not be taken away in
// full is marked `left` and the settlement is tried again.
bool finish_dead_move(MoveRecord& rec, std::vector<std::string>& notes) {
  clear_run_staging(rec.target, rec.run, notes);
  if (same_place(resolve_root_dir(), rec.source)) {
    log_line("cleanup old " + path_text(rec.source) + ": the root in use again, kept");
    return true;
  }
  const RootOwnership source_own = root_ownership(rec.source);
  bool settled = true;
  for (auto& item : rec.retire) {
    const fs::path at = rec.source / item.name;
    if (name_taken(at) && !old_item_goes(rec, item, source_own)) {
      // What a killed clean-up of this run had set aside still goes.
      if (auto note = remove_own_name(rec.source / removing_name(item.name, rec.run), item.name))
        notes.push_back(*note);
      notes.push_back(item.name + ": " + path_text(at) +
                      " 不能确认是上次中断的迁移复制的那一项，或新数据目录中已没有它的副本，未删除");
      continue;
    }
    if (auto note = retire_old_item(rec.source, item, rec.run, "上次中断的迁移未能完整复制此项")) notes.push_back(*note);
    if (old_item_remains(rec.source, item, rec.run)) {
      item.left = true;
      settled = false;
    }
  }
  sync_folder(rec.source);
  return settled;
}

// custom_root.txt as root_config.json has it: a run that died between the
// two changes leaves the new text with the root unchanged. Nothing happens
// while root_config.json cannot be read; a folder at the name stays.
void match_custom_root_txt(const fs::path& def) {
  std::optional<std::string> custom;
  const fs::path config = def / "root_config.json";
  if (name_taken(config)) {
    auto text = platform::read_file(config);
    if (!text.ok() || !is_valid_utf8(text.value())) return;
    auto rec = read_root_config_file(text.value());
    if (!rec.ok()) return;
    custom = rec.value().custom_root;
  }
  const fs::path file = def / "custom_root.txt";
  if (custom && !custom->empty()) {
    if (auto now = platform::read_file(file); now.ok() && now.value() == *custom) return;
    if (auto w = platform::atomic_write_file(file, *custom, platform::Privacy::ByName, platform::AtLink::Follow); !w.ok())
      log_line("write custom_root.txt failed: " + w.error());
    return;
  }
  struct stat sb {};
  if (::lstat(file.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode) && ::unlink(file.c_str()) != 0)
    log_line("remove custom_root.txt failed: " + platform::errno_text(errno));
}

// Whether two records say the same (the decision and what was marked left).
bool same_record(const MoveRecord& a, const MoveRecord& b) {
  if (a.decided != b.decided || a.retire.size() != b.retire.size()) return false;
  for (size_t i = 0; i < a.retire.size(); ++i)
    if (a.retire[i].left != b.retire[i].left || a.retire[i].keep != b.retire[i].keep) return false;
  return true;
}

}  // namespace

std::string staging_name(const std::string& item, const std::string& run) {
  return std::string(kStagingPrefix) + item + "-" + run;
}

std::string removing_name(const std::string& item, const std::string& run) {
  return item + ".brivok-removing-" + run;
}

fs::path kept_aside_name(const fs::path& p) {
  const std::string base = p.filename().string() + ".brivok-kept-" + time_stamp();
  fs::path out = p.parent_path() / base;
  for (int i = 2; name_taken(out); ++i) out = p.parent_path() / (base + "-" + std::to_string(i));
  return out;
}

namespace {

std::optional<ItemId> entry_id(const fs::path& p, bool follow) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW), STATX_INO | STATX_BTIME,
              &sx) == 0) {
    ItemId id{static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
              static_cast<std::uint64_t>(sx.stx_ino), std::nullopt};
    if (sx.stx_mask & STATX_BTIME)
      id.born = std::pair<std::int64_t, std::uint32_t>{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    return id;
  }
  if (errno != ENOSYS) return std::nullopt;
  // A system without statx: no birth time.
  struct stat sb {};
  if ((follow ? ::stat(p.c_str(), &sb) : ::lstat(p.c_str(), &sb)) != 0) return std::nullopt;
  return ItemId{static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino), std::nullopt};
}

}  // namespace

std::optional<ItemId> item_id(const fs::path& p) { return entry_id(p, false); }

std::optional<ItemId> file_id(const fs::path& p) { return entry_id(p, true); }

bool proves_same(const ItemId& was, const std::optional<ItemId>& now) {
  return was.born.has_value() && now == was;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<fs::path> mark_move_target(const fs::path& def, const std::string& run, const fs::path& target) {
  const fs::path mark = mark_path(def, run);
  if (::symlink(real_location(target).c_str(), mark.c_str()) != 0) return err(platform::errno_text(errno));
  sync_folder(def);
  return mark;
}

void drop_move_mark(const fs::path& mark) {
  if (::unlink(mark.c_str()) != 0) {
    if (errno != ENOENT) log_line("migrate: cannot remove " + path_text(mark) + ": " + platform::errno_text(errno));
    return;
  }
  sync_folder(mark.parent_path());
}

Result<fs::path> write_move_record(const fs::path& def, const MoveRecord& rec) {
  json j = {{"run", rec.run},
            {"decided", rec.decided.empty() ? json(nullptr) : json(rec.decided)},
            {"source", bytes_json(real_location(rec.source).string())},
            {"target", bytes_json(real_location(rec.target).string())},
            {"rootConfigBefore", rec.config_before ? id_json(*rec.config_before) : json(nullptr)},
            {"rootConfigAfter", id_json(rec.config_after)},
            {"placed", items_json(rec.placed, false)},
            {"retire", items_json(rec.retire, true)}};
  const fs::path file = record_path(def, rec.run);
  // Written whole and synced, then renamed into place; the folder synced so
  // that the name is on disk before any copy takes its own.
  if (auto w = platform::atomic_write_file(file, j.dump(2)); !w.ok()) return err(w.error());
  sync_folder(def);
  return file;
}

void drop_move_record(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    log_line("migrate: cannot remove " + path_text(file) + ": " + platform::errno_text(errno));
    return;
  }
  sync_folder(file.parent_path());
}

std::optional<std::string> retire_old_item(
    const fs::path& old_root, RecordedItem& item, const std::string& run, const std::string& keep_why,
    const std::function<std::optional<std::string>(const fs::path&)>& written_since) {
  const fs::path p = old_root / item.name;
  const fs::path removing = old_root / removing_name(item.name, run);
  // What a killed clean-up of this run had set aside already; what a judge
  // found written to is kept, never removed.
  std::optional<std::string> note;
  if (item.keep && name_taken(removing)) {
    const fs::path aside = kept_aside_name(p);
    note = move_aside(removing, aside) == 0
               ? item.name + ": 迁移切换后此项仍有写入，未删除，已移到 " + path_text(aside)
               : item.name + ": 迁移切换后此项仍有写入，未删除，仍在 " + path_text(removing);
  } else {
    note = remove_own_name(removing, item.name);
  }
  if (!name_taken(p)) return note;
  if (item_id(p) != item.id) {
    // Not the item that was copied: stays where it is, untouched.
    log_line("cleanup old " + path_text(p) + ": not the item copied, kept");
    return item.name + ": 原数据目录中的此项已不是迁移时的那一项，未删除，仍在 " + path_text(p);
  }
  // Kept in full under another name: the copy in use is the new one, and a
  // move back must not find this one in its way.
  auto set_aside = [&](const std::string& why) -> std::string {
    const fs::path aside = kept_aside_name(p);
    const int e = move_aside(p, aside);
    if (e == 0) return item.name + ": " + why + "，原目录完整保留为 " + path_text(aside);
    log_line("cleanup old " + path_text(p) + ": " + platform::errno_text(e));
    if (!name_taken(aside)) return item.name + ": " + why + "，原目录完整保留为 " + path_text(p);
    return item.name + ": " + why + "，原目录部分移到 " + path_text(aside) + "，其余无法移动（" +
           platform::errno_text(e) + "），仍在 " + path_text(p);
  };
  if (item.keep) return set_aside(keep_why);
  fs::path left = p;
  std::string why;
  bool in_place = false;
  if (!written_since) {
    why = remove_item(p, removing, &left, &in_place);
  } else if (::rename(p.c_str(), removing.c_str()) == 0) {
    if (auto written = written_since(removing)) {
      // Out of every writer's reach by its name, then judged.
      item.keep = true;
      const fs::path aside = kept_aside_name(p);
      if (::rename(removing.c_str(), aside.c_str()) != 0)
        return item.name + ": " + *written + "，未删除，仍在 " + path_text(removing);
      return item.name + ": " + *written + "，未删除，已移到 " + path_text(aside);
    }
    why = remove_item(removing, removing, &left);  // renamed already: the rename is a no-op
  } else if (errno == EXDEV) {
    // Not to be renamed here: judged where it stands, then removed there.
    if (auto written = written_since(p)) {
      item.keep = true;
      return set_aside(*written);
    }
    in_place = true;
    why = remove_in_place(p);
  } else {
    why = platform::errno_text(errno);
  }
  if (why.empty()) return note;
  log_line("cleanup old " + path_text(p) + ": " + why);
  if (in_place && left == p)
    return item.name + ": 已复制到新数据目录，但无法从原数据目录完全移除（" + why + "），剩余部分仍在 " + path_text(p);
  if (left == p)
    return item.name + ": 已复制到新数据目录，但无法从原数据目录移除（" + why + "），原数据仍在 " + path_text(p);
  return item.name + ": 已复制到新数据目录，但无法从原数据目录完全移除（" + why + "），剩余部分在 " + path_text(left);
}

bool old_item_remains(const fs::path& old_root, const RecordedItem& item, const std::string& run) {
  return proves_same(item.id, item_id(old_root / item.name)) || name_taken(old_root / removing_name(item.name, run));
}

void pin_item_id(const fs::path& p) {
  struct stat st {};
  struct statfs sf {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::statfs(p.c_str(), &sf) != 0 ||
      sf.f_type != OVERLAYFS_SUPER_MAGIC)
    return;
  // A change of its attributes, to what they are: copied up, nothing else.
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fchmod(fd, st.st_mode & 07777);
  ::close(fd);
}

std::vector<std::string> settle_dead_moves(const fs::path& def) {
  std::vector<std::string> notes;
  const auto runs = runs_in(def);
  if (runs.empty()) return notes;
  // The files a dead run was writing in the default root, and the text
  // it may have put in custom_root.txt just before it died.
  platform::remove_stale_temp_files(def);
  match_custom_root_txt(def);
  const KnownRoots roots = known_roots(def);
  for (const auto& run : runs) {
    const fs::path file = record_path(def, run), mark = mark_path(def, run);
    if (!name_taken(file)) {
      // Died before its record: only staging copies, in the marked target.
      const auto target = is_run_id(run) ? marked_target(mark) : std::nullopt;
      if (!target) {
        log_line("migrate: cannot read " + path_text(mark) + ", nothing removed");
        notes.push_back("上次中断的迁移留下的标记 " + path_text(mark) + " 无法读取，未清理任何内容");
        continue;
      }
      // Only names no one but the program makes go from it (this run's
      // staging names, temporary files of dead writers), so the folder is
      // judged by its path: a run killed before it wrote the ownership
      // record of a new custom root leaves a mark to a folder without one.
      const std::optional<std::string> why = form_refusal(*target);
      if (why) {
        log_line("migrate: " + path_text(mark) + " leads to " + path_text(*target) + ", refused, nothing removed");
        notes.push_back("上次中断的迁移留下的标记 " + path_text(mark) + " 所指的目录 " + path_text(*target) + " " +
                        *why + "，未清理任何内容");
        continue;
      }
      if (!reachable(*target)) continue;
      log_line("migrate: removing what the interrupted move left in " + path_text(*target));
      if (!clear_run_staging(*target, run, notes)) continue;
      platform::remove_stale_temp_files(*target);
      drop_move_mark(mark);
      continue;
    }
    auto rec = is_run_id(run) ? read_move_record(file) : std::nullopt;
    if (!rec || rec->run != run) {
      log_line("migrate: cannot read " + path_text(file) + ", nothing removed");
      notes.push_back("上次中断的迁移留下的记录 " + path_text(file) + " 无法读取，未清理任何内容");
      continue;
    }
    const Fate fate = fate_of(*rec, config_now(def));
    if (fate == Fate::Unknown) {
      log_line("migrate: " + path_text(file) + " does not match root_config.json, nothing removed");
      notes.push_back("上次中断的迁移留下的记录 " + path_text(file) +
                      " 与 root_config.json 不符，无法判断数据目录是否已切换，未清理任何内容");
      continue;
    }
    const Verdict verdict = judge_record(*rec, fate, mark, roots);
    if (verdict.refusal) {
      log_line("migrate: " + path_text(file) + " refused, nothing removed: " + *verdict.refusal);
      notes.push_back("上次中断的迁移留下的记录 " + path_text(file) + " 中的" + *verdict.refusal + "，未清理任何内容");
      continue;
    }
    bool settled = false;
    const MoveRecord read = *rec;
    if (!verdict.away) {
      log_line("migrate: " + std::string(fate == Fate::Undo ? "undoing" : "finishing") +
               " the interrupted move from " + path_text(rec->source) + " to " + path_text(rec->target));
      settled = fate == Fate::Undo ? undo_dead_move(*rec, notes) : finish_dead_move(*rec, notes);
    }
    if (settled) {
      platform::remove_stale_temp_files(rec->target);
      drop_move_record(file);
      drop_move_mark(mark);
    } else {
      // Tried again next time, the same way whatever root_config.json holds
      // by then, with what stays marked.
      rec->decided = fate == Fate::Undo ? "undo" : "finish";
      if (!same_record(*rec, read))
        if (auto w = write_move_record(def, *rec); !w.ok())
          log_line("migrate: cannot write " + path_text(file) + ": " + w.error());
    }
  }
  return notes;
}

std::vector<std::string> dead_move_leftovers(const fs::path& def, const fs::path& folder) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  const auto runs = runs_in(def);
  if (runs.empty()) return out;
  const KnownRoots roots = known_roots(def);
  for (const auto& run : runs) {
    const auto rec = is_run_id(run) ? read_move_record(record_path(def, run)) : std::nullopt;
    if (!rec || rec->run != run) continue;
    const Fate fate = fate_of(*rec, config_now(def));
    if (fate == Fate::Unknown) continue;
    const Verdict verdict = judge_record(*rec, fate, mark_path(def, run), roots);
    if (verdict.refusal || verdict.away) continue;
    if (fate == Fate::Undo) {
      if (!same_place(rec->target, folder)) continue;
      const RootOwnership target_own = root_ownership(rec->target);
      for (const auto& i : rec->placed)
        if (name_taken(rec->target / i.name) && placed_copy_stands(*rec, i.name, target_own)) add(i.name);
    } else if (!same_place(resolve_root_dir(), rec->source) && same_place(rec->source, folder)) {
      const RootOwnership source_own = root_ownership(rec->source);
      for (const auto& i : rec->retire)
        if (name_taken(rec->source / i.name) && old_item_goes(*rec, i, source_own)) add(i.name);
    }
  }
  return out;
}

}  // namespace brivok

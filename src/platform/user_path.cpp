#include "platform/user_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/marked_block.hpp"
#include "core/text.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"

namespace brivok::platform {

namespace {

constexpr const char* kStoreName = "brivok.conf";
// The program's line, and the form in which earlier versions kept theirs.
constexpr std::string_view kEntryLine = "PATH=${PATH}:";

constexpr BlockMarkers kStoreBlock = {"# >>> Brivok Desktop: command folder on PATH >>>",
                                      "# <<< Brivok Desktop: command folder on PATH <<<"};

// A folder made for the store, one line each, parents first.
constexpr std::string_view kMadeFolder = "# Brivok Desktop made this folder for this file: ";

// The lines of `text`, each with its line break (the last one may have none).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string without_break(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The right-hand side of a PATH assignment line, if it is one.
std::optional<std::string> path_assignment(const std::string& raw) {
  const std::string line = without_break(raw);
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::string_view l(line);
  l.remove_prefix(i);
  if (l.starts_with("export ")) {
    l.remove_prefix(7);
    size_t j = l.find_first_not_of(" \t");
    if (j == std::string_view::npos) return std::nullopt;
    l.remove_prefix(j);
  }
  if (!l.starts_with("PATH=")) return std::nullopt;
  l.remove_prefix(5);
  while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
  if (l.size() >= 2 && (l.front() == '"' || l.front() == '\'') && l.back() == l.front()) {
    l.remove_prefix(1);
    l.remove_suffix(1);
  }
  return std::string(l);
}

// The entries of an assignment without its references to the inherited PATH.
std::string without_reference(const std::string& rhs) {
  std::string out;
  bool first = true;
  size_t pos = 0;
  for (;;) {
    size_t end = rhs.find(kPathListSeparator, pos);
    std::string_view entry = std::string_view(rhs).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (entry != "${PATH}" && entry != "$PATH") {
      if (!first) out += kPathListSeparator;
      out += entry;
      first = false;
    }
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

struct Where {
  fs::path target;  // the file a link at the name leads to, else the name
  bool exists = false;
};

// Where the store `file` is edited. An error when something that is not a
// regular file, or a link that leads nowhere, stands at the name.
Result<Where> where_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return Where{file, false};
    return err(errno_text(errno));
  }
  if (!S_ISLNK(st.st_mode)) return Where{file, true};
  std::error_code ec;
  fs::path target = fs::canonical(file, ec);
  if (ec) return err(error_text(ec));
  return Where{target, true};
}

struct Stored {
  Where where;
  std::string text;  // empty when absent
};

// The store `file` as it stands: where it is edited and its text.
Result<Stored> read_store(const fs::path& file) {
  auto w = where_of(file);
  if (!w.ok()) return err(w.error());
  Stored s{w.value(), {}};
  if (!s.where.exists) return s;
  auto t = read_file(s.where.target);
  if (!t.ok()) return err(t.error());
  s.text = std::move(t.value());
  return s;
}

// The folders a block names as made for `file`: only folders above it.
std::vector<std::string> made_folders(const std::string& body, const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& raw : lines_of(body)) {
    const std::string line = without_break(raw);
    if (!line.starts_with(kMadeFolder)) continue;
    const std::string folder = line.substr(kMadeFolder.size());
    if (!folder.empty() && folder.front() == '/' && file.native().starts_with(folder + "/")) out.push_back(folder);
  }
  return out;
}

void remove_made_folders(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

// Creates the missing folders above `file`, adding each it makes to `made`.
Status make_parent_folders(const fs::path& file, std::vector<std::string>& made) {
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path p = file.parent_path(); !p.empty() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      const int e = errno;
      remove_made_folders(made);
      return err(errno_text(e));
    }
    if (it->native().find('\n') == std::string::npos) made.push_back(it->native());
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);  // the answer of a name that is in the way
  if (ec) {
    remove_made_folders(made);
    return err(error_text(ec));
  }
  return ok_status();
}

// The folder a block body puts on PATH, when the body is exactly as the
// program writes it: lines naming the folders made for the file, then the
// entry line.
std::optional<std::string> body_folder(std::string_view body) {
  const auto lines = lines_of(std::string(body));
  if (lines.empty()) return std::nullopt;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (!lines[i].starts_with(kMadeFolder) || lines[i].find('\r') != std::string::npos) return std::nullopt;
  const std::string& entry = lines.back();
  if (!entry.starts_with(kEntryLine) || entry.find('\r') != std::string::npos) return std::nullopt;
  return entry.substr(kEntryLine.size(), entry.size() - kEntryLine.size() - 1);
}

// Accepts the program's block bodies that name `folder` (any folder when none).
OwnBody naming(std::optional<std::string> folder) {
  return [folder = std::move(folder)](std::string_view body) {
    auto named = body_folder(body);
    return named && (!folder || same_path_entry(*named, *folder));
  };
}

// Puts `text` in place of the store (a link's target is written where it
// leads), or removes a file made for the block when `text` is none.
Status put(const fs::path& file, const Where& w, const std::optional<std::string>& text) {
  if (text) return atomic_write_file(w.target, *text);
  // Made for the block: the file goes as it came, unless a link now leads
  // to it (then it is the user's, and stays, empty).
  if (w.target != file) return atomic_write_file(w.target, "");
  if (::unlink(file.c_str()) != 0) return err(errno_text(errno));
  return ok_status();
}

}  // namespace

std::optional<fs::path> user_path_store_file() {
  fs::path config;
  if (auto x = get_env("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') config = *x;
  else if (auto h = home_dir()) config = *h / ".config";
  else return std::nullopt;
  return config / "environment.d" / kStoreName;
}

fs::path machine_path_store_file() { return "/etc/environment"; }

Result<PathStore> PathStore::open(PathScope scope, bool writable) {
  if (scope == PathScope::Machine) {
    if (writable) return err(errno_text(EACCES));
    return PathStore(machine_path_store_file(), true);
  }
  auto file = user_path_store_file();
  if (!file) return err(errno_text(ENOENT));
  struct stat sb {};
  if (::stat(file->c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) return err(errno_text(S_ISDIR(sb.st_mode) ? EISDIR : EINVAL));
  return PathStore(*file);
}

Result<std::string> PathStore::read_value() const {
  auto text = read_file(file_);
  if (!text.ok()) return std::string();
  std::vector<std::string> values;
  for (const auto& line : lines_of(text.value()))
    if (auto r = path_assignment(line)) {
      if (!is_valid_utf8(*r)) return err("not UTF-8 text");
      if (last_only_) values.clear();
      if (auto v = without_reference(*r); !v.empty()) values.push_back(std::move(v));
    }
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : std::string(1, kPathListSeparator)) + v;
  return out;
}

bool same_path_entry(std::string_view entry, std::string_view folder) {
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return entry == folder;
}

bool store_holds_entry(const fs::path& file, const std::string& folder) {
  auto text = read_file(file);
  return text.ok() && find_marked_block(text.value(), kStoreBlock, naming(folder));
}

Status store_shareable(const fs::path& file) {
  auto stored = read_store(file);
  return stored.ok() ? ok_status() : err(stored.error());
}

Status set_store_entry(const fs::path& file, const std::string& folder, const std::optional<std::string>& replaces) {
  if (folder.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return err("line break in value");
  auto stored = read_store(file);
  if (!stored.ok()) return err(stored.error());
  const Where& w = stored->where;
  const std::string& text = stored->text;
  if (w.exists && find_marked_block(text, kStoreBlock, naming(folder))) return ok_status();  // written once
  std::vector<std::string> made;
  const OwnBody replaced = replaces ? naming(*replaces) : OwnBody([](std::string_view) { return false; });
  if (auto b = w.exists ? find_marked_block(text, kStoreBlock, replaced) : std::nullopt)
    made = made_folders(marked_block_body(text, *b), file);
  std::string body;
  const bool make = !w.exists;
  if (make)
    if (auto m = make_parent_folders(file, made); !m.ok()) return m;
  for (const auto& f : made) body += std::string(kMadeFolder) + f + "\n";
  body += std::string(kEntryLine) + folder + "\n";
  const std::string next = with_marked_block(text, w.exists, kStoreBlock, body, replaced);
  if (auto s = atomic_write_file(w.target, next); !s.ok()) {
    if (make) remove_made_folders(made);
    return s;
  }
  return ok_status();
}

Status remove_store_entry(const fs::path& file, const std::string& folder) {
  auto stored = read_store(file);
  if (!stored.ok()) return err(stored.error());
  const Where& w = stored->where;
  if (!w.exists) return ok_status();
  const std::string& text = stored->text;
  // A block naming another folder belongs to another registration.
  auto b = find_marked_block(text, kStoreBlock, naming(folder));
  if (!b) return ok_status();
  const auto made = made_folders(marked_block_body(text, *b), file);
  const auto next = without_marked_block(text, kStoreBlock, naming(folder));
  if (auto s = put(file, w, next); !s.ok()) return s;
  if (!next) remove_made_folders(made);
  return ok_status();
}

Status remove_earlier_store_entry(const fs::path& file, const std::string& folder) {
  auto stored = read_store(file);
  if (!stored.ok()) return err(stored.error());
  const Where& w = stored->where;
  if (!w.exists) return ok_status();
  const std::string& text = stored->text;
  if (find_marked_block(text, kStoreBlock, naming(std::nullopt))) return ok_status();
  std::string next;
  std::vector<std::string> made;
  bool changed = false, only_made = true;
  for (const auto& raw : lines_of(text)) {
    std::string line = raw;
    const std::string bare = without_break(raw);
    if (bare.starts_with(kEntryLine)) {
      std::vector<std::string_view> kept;
      bool named = false;
      size_t pos = kEntryLine.size();
      for (;;) {
        size_t end = bare.find(kPathListSeparator, pos);
        auto entry = std::string_view(bare).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (same_path_entry(entry, folder)) named = true;
        else kept.push_back(entry);
        if (end == std::string::npos) break;
        pos = end + 1;
      }
      if (named) {
        changed = true;
        if (kept.empty()) continue;  // nothing of the line is left
        line = std::string(kEntryLine);
        for (size_t i = 0; i < kept.size(); ++i) line += (i ? std::string(1, kPathListSeparator) : "") + std::string(kept[i]);
        line += raw.substr(bare.size());
      }
    } else if (bare.starts_with(kMadeFolder)) {
      for (auto& f : made_folders(bare, file)) made.push_back(std::move(f));
      next += line;
      continue;
    }
    if (bare.find_first_not_of(" \t") != std::string::npos) only_made = false;
    next += line;
  }
  if (!changed) return ok_status();
  if (only_made) {
    if (auto s = put(file, w, std::nullopt); !s.ok()) return s;
    remove_made_folders(made);
    return ok_status();
  }
  return atomic_write_file(w.target, next);
}

bool path_entry_storable(const std::string& folder) {
  if (!is_valid_utf8(folder)) return false;
  for (char c : folder)
    if (c == kPathListSeparator || c == '$' || c == '\\' || c == '"' || c == '\'' || c == '`' || c == '\n' ||
        c == '\r' || c == '\0')
      return false;
  return true;
}

void broadcast_environment_change() {}

}  // namespace brivok::platform

/*
 * Manages workspace folders: it checks ids, builds each folder's scaffold from templates, reads
 * and rewrites the .env, and reads and writes files whose paths must stay inside a workspace even
 * when links lie along the way. Commands that change state.json run their body under the state
 * lock and take every path from the root that lock reports. The two file writers first take the
 * root's lock through lock_state_file. A user path goes through validate_relative_path, then
 * resolve_inside_workspace, which resolves links, then open_parent_inside, which reopens that
 * resolved path without following any link. Writes land in a temporary file that is renamed over
 * the target.
 */
#include "data/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "data/state.hpp"
#include "data/templates.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/folder_lock.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

// ---- Ids ----------------------------------------------------------------------

namespace {

// Only the 62 ASCII letters and digits match; any byte of a multi-byte UTF-8 character falls
// outside all three ranges, so such ids fail validate_workspace_id.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Compares the whole id, ignoring ASCII case: "CoM3" and "lpt9" are reserved, while "com0" (digit
// not 1-9) and "com10" (five chars) are not.
bool is_reserved_name(const std::string& id) {
  std::string lower;
  for (char c : id) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")))
    return lower[3] >= '1' && lower[3] <= '9';
  return false;
}

}  // namespace

// Checks run in order and the first failure's message is returned. For example, "__-" passes the
// character rule but has no letter or digit, and "Con" passes every rule but the reserved-name
// check.
Status validate_workspace_id(const std::string& id) {
  if (id.empty()) return err("workspace id is empty");
  // The limit counts bytes; since only ASCII is accepted afterwards, bytes and characters agree
  // for ids that pass.
  if (id.size() > 64) return err("workspace id too long (max 64 chars)");
  bool has_alnum = false;
  for (char c : id) {
    if (is_ascii_alnum(c)) has_alnum = true;
    else if (c != '_' && c != '-') return err("workspace id can only contain a-z, A-Z, 0-9, _ and -");
  }
  if (!has_alnum) return err("workspace id must contain at least one letter or digit");
  if (is_reserved_name(id)) return err("workspace id conflicts with a reserved system name");
  return ok_status();
}

bool is_valid_workspace_id(const std::string& id) { return validate_workspace_id(id).ok(); }

bool is_safe_workspace_folder_name(const std::string& id) {
  // The explicit length 3 puts the NUL into the set; built from a plain C string, the set would
  // end before it.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// An id fails only when it breaks both the creation rules and the folder-name rule. So "my.ws"
// (the dot breaks the creation rules) still resolves, and the error quotes the creation rule it
// broke.
Result<fs::path> checked_workspace_dir(const std::string& id) {
  auto st = validate_workspace_id(id);
  if (!st.ok() && !is_safe_workspace_folder_name(id)) return err("invalid workspace id " + quoted_text(id) + ": " + st.error());
  return resolve_workspace_dir(id);
}

// ---- Scaffold -----------------------------------------------------------------

namespace {

// A folder step: succeeds when the folder exists already (links followed).
Status make_dir(const fs::path& p, bool parents) {
  // With parents the whole chain is made; otherwise a single mkdir with 0755 (reduced by the
  // umask), which needs the parent to exist.
  std::error_code ec;
  if (parents) {
    fs::create_directories(p, ec);
  } else if (::mkdir(p.c_str(), 0755) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (!ec) return ok_status();
  // Any failure, e.g. EEXIST from mkdir, counts as success when a directory (or a link to one) now
  // stands at the path; a regular file there yields the error text.
  struct stat sb {};
  if (::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return ok_status();
  return err(platform::error_text(ec));
}

// stat follows links, so a dangling link reads as absent.
bool path_present(const fs::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0;
}

// A file step: anything already at the path is left untouched.
Status write_if_missing(const fs::path& p, std::string_view bytes) {
  // An existing file is never overwritten, so edits to scaffolded files survive the repeated
  // scaffolding done by list_workspaces and workspace_update_env.
  if (path_present(p)) return ok_status();
  return platform::atomic_write_file(p, std::string(bytes));
}

// The nine persona templates written under identity/personas, each looked up as
// "identity/personas/<name>".
constexpr std::array<const char*, 9> kPersonas = {
    "default.md", "business.md", "tech_expert.md", "butler.md",  "girlfriend.md",
    "boyfriend.md", "family.md",  "jarvis.md",      "user_custom.md",
};

}  // namespace

// Steps run in order and the first failure stops the rest, leaving earlier steps in place. Running
// it again completes whatever is missing and changes nothing that exists.
Status scaffold_workspace(const fs::path& dir) {
  // Prefixes a failed step's error with what was attempted, e.g. "create data dir failed: "
  // followed by the error text.
  auto step = [](Status st, const std::string& what) -> Status {
    if (st.ok()) return st;
    return err(what + st.error());
  };
  const fs::path identity = dir / "identity";
  // This step creates the workspace folder itself (parents) as well, which the single-level mkdirs
  // that follow depend on.
  if (auto st = step(make_dir(dir / "data", true), "create data dir failed: "); !st.ok()) return st;
  if (auto st = step(make_dir(identity, false), "create identity dir failed: "); !st.ok()) return st;
  if (!path_present(dir / ".env")) {
    // Private from the start: it will hold keys.
    if (auto st = step(write_if_missing(dir / ".env", kEnvHeader), "write .env failed: "); !st.ok()) return st;
  }
  // The four identity files, each filled from the template keyed by its path relative to the
  // workspace.
  for (const char* name : {"SOUL.md", "AGENT.md", "USER.md", "MEMORY.md"}) {
    std::string rel = std::string("identity/") + name;
    auto st = step(write_if_missing(identity / name, workspace_template(rel)), "write " + rel + " failed: ");
    if (!st.ok()) return st;
  }
  if (auto st = step(make_dir(identity / "personas", false), "create identity/personas dir failed: "); !st.ok())
    return st;
  for (const char* name : kPersonas) {
    std::string rel = std::string("identity/personas/") + name;
    auto st = step(write_if_missing(identity / "personas" / name, workspace_template(rel)),
                   "write identity/personas/" + std::string(name) + " failed: ");
    if (!st.ok()) return st;
  }
  if (auto st = step(make_dir(identity / "prompts", false), "create identity/prompts dir failed: "); !st.ok())
    return st;
  if (auto st = step(write_if_missing(identity / "prompts" / "policies.md",
                                      workspace_template("identity/prompts/policies.md")),
                     "write identity/prompts/policies.md failed: ");
      !st.ok())
    return st;
  if (auto st = step(make_dir(identity / "runtime", false), "create identity/runtime dir failed: "); !st.ok())
    return st;
  for (const char* name : {"agent.core.md", "agent.tooling.md"}) {
    std::string rel = std::string("identity/runtime/") + name;
    auto st = step(write_if_missing(identity / "runtime" / name, workspace_template(rel)),
                   "write identity/runtime/" + std::string(name) + " failed: ");
    if (!st.ok()) return st;
  }
  return step(write_if_missing(dir / "data" / "llm_endpoints.json", workspace_template("data/llm_endpoints.json")),
              "write data/llm_endpoints.json failed: ");
}

// ---- Text helpers -------------------------------------------------------------

std::string read_text_file_lossy(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes.ok()) return {};
  return sanitize_utf8(bytes.value());
}

// For example, "a\r\nb\n" gives "a","b" and "a\n\nb" gives "a","","b". Empty text gives no lines,
// and a CR not directly before an LF is kept.
std::vector<std::string> split_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    size_t end = lf;
    // The end > start guard keeps the CR check inside the current line; an empty line ("\n" right
    // at start) is not inspected.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// ---- API port -----------------------------------------------------------------

std::optional<std::uint16_t> parse_env_api_port(std::string_view env_text) {
  // The first trimmed line that starts with "API_PORT=" decides, even when its value is bad; later
  // lines are not consulted. "API_PORT = 80" does not match, because the key must touch the '='.
  constexpr std::string_view kKey = "API_PORT=";
  for (const auto& line : split_text_lines(env_text)) {
    std::string_view t = trim_unicode_view(line);
    if (!t.starts_with(kKey)) continue;
    std::string_view v = trim_unicode_view(t.substr(kKey.size()));
    // One leading plus is allowed: "API_PORT=+8080" gives 8080.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps n at most 65535*10+9, well inside 32 bits. So "65536" and
      // "99999999999" are both refused, while "00080" gives 80.
      if (n > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> read_workspace_api_port(const fs::path& workspace_dir) {
  return parse_env_api_port(read_text_file_lossy(workspace_dir / ".env"));
}

std::uint16_t workspace_api_port(const fs::path& workspace_dir) {
  // Falls back to kDefaultApiPort when the .env is missing or has no usable API_PORT line.
  return read_workspace_api_port(workspace_dir).value_or(kDefaultApiPort);
}

// ---- Relative paths -----------------------------------------------------------

Result<fs::path> validate_relative_path(const std::string& workspace_id, const std::string& relative_path) {
  // The workspace id is checked first, so a bad id fails before the path is looked at.
  auto dir = checked_workspace_dir(workspace_id);
  if (!dir.ok()) return dir;
  // Both separators count; a leading one (rooted or UNC) or a drive prefix
  // ("C:") makes the path absolute.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : relative_path) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The final piece is pushed even when empty, so parts is never empty and front() below is valid.
  // Example: "/x" gives {"","x"} (rooted), while "" gives {""} (the workspace folder itself).
  parts.push_back(std::move(cur));
  const std::string& first = parts.front();
  // A letter followed by ':' marks a drive prefix, whether or not a separator follows, so both
  // "C:\\x" and "C:foo" are refused.
  bool drive = first.size() >= 2 && first[1] == ':' &&
               ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z'));
  if ((parts.size() > 1 && first.empty()) || drive) return err("relative path must not be absolute");
  // Only a component that is exactly ".." is refused; "..a" and "." are kept.
  for (const auto& p : parts)
    if (p == "..") return err("relative path must not contain parent directory references (..)");
  fs::path out = dir.value();
  // Empty components are dropped, so "a//b/" becomes <dir>/a/b. Links along the result are not
  // examined here; that is left to resolve_inside_workspace.
  for (const auto& p : parts)
    if (!p.empty()) out /= p;
  return out;
}

// ---- .env update ----------------------------------------------------------------

std::optional<std::string> apply_env_entries(std::string_view old_text, const std::vector<EnvEntry>& entries) {
  // Keys are trimmed but set values are stored verbatim. A later entry for the same key overwrites
  // an earlier one in set_map.
  std::map<std::string, std::string> set_map;  // byte order
  std::set<std::string> clear_set;
  for (const auto& e : entries) {
    std::string key = trim_unicode(e.key);
    if (key.empty()) continue;
    if (trim_unicode_view(e.value).empty()) clear_set.insert(key);
    else set_map[key] = e.value;
  }
  // Returning nullopt lets the caller tell a no-op apart from a result that is empty.
  if (set_map.empty() && clear_set.empty()) return std::nullopt;

  std::vector<std::string> out;
  std::set<std::string> handled;
  for (auto& line : split_text_lines(old_text)) {
    std::string_view t = trim_unicode_view(line);
    size_t eq = t.find('=');
    // Blank lines, comments and lines without '=' pass through unchanged.
    if (t.empty() || t.front() == '#' || eq == std::string_view::npos) {
      out.push_back(std::move(line));
      continue;
    }
    // The key of an existing line is trimmed, so " FOO = 1" matches FOO. A replaced line is
    // written as "FOO=<value>" without surrounding spaces, and every matching line is handled,
    // duplicates included.
    std::string key = trim_unicode(t.substr(0, eq));
    if (clear_set.count(key)) {
      handled.insert(key);
    } else if (auto it = set_map.find(key); it != set_map.end()) {
      out.push_back(key + "=" + it->second);
      handled.insert(key);
    } else {
      out.push_back(std::move(line));
    }
  }
  // Keys not found in the old text are appended in byte order of the key, as std::map keeps them.
  for (const auto& [k, v] : set_map)
    if (!handled.count(k)) out.push_back(k + "=" + v);

  // Lines are joined with LF only, so CRLF endings become LF. Example: old "# c\r\nA=1" with A="2"
  // and B="x" gives "# c\nA=2\nB=x\n".
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) text += '\n';
    text += out[i];
  }
  // Exactly one trailing LF is ensured; if every line was cleared, the result is "\n".
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

// ---- Commands -----------------------------------------------------------------

namespace {

// The path is built from the root passed in, i.e. the root the caller's lock holds, and the entry
// counts as current only when currentWorkspaceId names it.
WorkspaceInfo info_for(const WorkspaceMeta& m, const AppStateFile& st, const fs::path& root) {
  return WorkspaceInfo{m.id, m.name, platform::path_text(root / "workspaces" / m.id),
                       st.currentWorkspaceId && *st.currentWorkspaceId == m.id};
}

// Runs `body` under state_lock with the data root the lock holds (every path
// of the body lies in it); a body that unwinds breaks the lock.
template <class F>
auto with_state_lock(F&& body) -> decltype(body(fs::path())) {
  // If the lock cannot be taken, its message is returned; the body's return type must therefore
  // accept err(...).
  auto lock = lock_state();
  if (!lock.ok()) return err(lock.error());
  try {
    return body(lock.value().root());
  } catch (...) {
    // The lock is marked poisoned before the exception travels on.
    lock.value().poison();
    throw;
  }
}

}  // namespace

Result<WorkspaceInfo> create_workspace(const std::string& raw_id, const std::string& name, bool set_current) {
  // The id is trimmed before the rules apply; the name only has to be non-blank and is stored
  // untrimmed.
  const std::string id = trim_unicode(raw_id);
  if (auto st = validate_workspace_id(id); !st.ok()) return err(st.error());
  if (trim_unicode_view(name).empty()) return err("workspace name is empty");
  // The root folder first, so that its lock can be taken; workspaces goes
  // into the root the lock holds (a move may switch the root meanwhile, and
  // a folder made in the old root would stand in the way of a move back).
  std::error_code ec;
  fs::create_directories(resolve_root_dir(), ec);
  if (ec) return err("create workspaces dir failed: " + platform::error_text(ec));

  return with_state_lock([&](const fs::path& root) -> Result<WorkspaceInfo> {
    std::error_code mk;
    fs::create_directories(root / "workspaces", mk);
    if (mk) return err("create workspaces dir failed: " + platform::error_text(mk));
    auto read = read_app_state_for_update(root);
    if (!read.ok()) return err(read.error());
    AppStateFile state = std::move(read.value());
    // The duplicate check reads state.json inside the lock, so it sees every creation that
    // finished under the same lock.
    for (const auto& w : state.workspaces)
      if (w.id == id) return err("workspace id already exists");
    // The folder and its files exist before state.json lists the workspace,
    // so an interrupted creation never lists a half-made workspace.
    if (auto st = scaffold_workspace(root / "workspaces" / id); !st.ok()) return err(st.error());
    state.workspaces.push_back(WorkspaceMeta{id, name});
    // The first workspace ever created becomes current even when set_current is false.
    if (set_current || !state.currentWorkspaceId) state.currentWorkspaceId = id;
    if (auto st = write_app_state(state, root); !st.ok()) return err(st.error());
    return info_for(state.workspaces.back(), state, root);
  });
}

// Every call scaffolds each listed workspace, filling in missing files; one scaffold failure fails
// the whole listing.
Result<std::vector<WorkspaceInfo>> list_workspaces() {
  // The scaffold writes into the root: the root folder first, so that its
  // lock can be taken, and the rest in the root the lock holds (a move holds
  // it until the new root is in use).
  std::error_code ec;
  fs::create_directories(resolve_root_dir(), ec);
  if (ec) return err("create root failed: " + platform::error_text(ec));
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err(root_lock.error());
  const fs::path root = root_lock->root;  // every path of one answer lies in one root
  fs::create_directories(root, ec);
  if (ec) return err("create root failed: " + platform::error_text(ec));
  fs::create_directories(root / "workspaces", ec);
  if (ec) return err("create workspaces dir failed: " + platform::error_text(ec));
  AppStateFile state = read_app_state();
  std::vector<WorkspaceInfo> out;
  for (const auto& w : state.workspaces) {
    // An id that is no single folder name names no folder of ours.
    if (!is_safe_workspace_folder_name(w.id)) {
      std::cerr << "skipping invalid workspace id in state.json: " << w.id << std::endl;
      continue;
    }
    if (auto st = scaffold_workspace(root / "workspaces" / w.id); !st.ok()) return err(st.error());
    out.push_back(info_for(w, state, root));
  }
  return out;
}

// The id is used untrimmed and must both be listed and form a single folder name; either failure
// gives the same "not found" message.
Status set_current_workspace(const std::string& id) {
  return with_state_lock([&](const fs::path& root) -> Status {
    auto read = read_app_state_for_update(root);
    if (!read.ok()) return err(read.error());
    AppStateFile state = std::move(read.value());
    bool found = false;
    // Once found is true, the remaining comparisons are short-circuited.
    for (const auto& w : state.workspaces) found = found || w.id == id;
    if (!found || !is_safe_workspace_folder_name(id)) return err("workspace id not found");
    const fs::path dir = root / "workspaces" / id;
    // An existing folder is taken as it is (list_workspaces completes it).
    if (!path_present(dir)) {
      std::cerr << "workspace dir missing, recreating scaffold: " << platform::path_text(dir) << std::endl;
      if (auto st = scaffold_workspace(dir); !st.ok()) return st;
    }
    state.currentWorkspaceId = id;
    return write_app_state(state, root);
  });
}

namespace {

// Owns one descriptor (-1 for none). Declaring the move constructor deletes copying, and move
// assignment swaps, so the descriptor that was replaced is closed when the moved-from object is
// destroyed.
struct DirFd {
  int fd = -1;
  explicit DirFd(int f = -1) : fd(f) {}
  DirFd(DirFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  DirFd& operator=(DirFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The components of `path` below the workspace folder.
std::vector<std::string> parts_below(const fs::path& path, const fs::path& ws) {
  // lexically_relative yields "." when the path is the folder itself, so that case gives an empty
  // vector, which callers report as EISDIR.
  std::vector<std::string> parts;
  for (const auto& p : path.lexically_relative(ws)) {
    const std::string s = p.string();
    if (!s.empty() && s != ".") parts.push_back(s);
  }
  return parts;
}

// Opens the folder holding the last component, walking from `ws` without
// following a link at any step; `create` makes missing folders. The error is
// errno.
Result<DirFd> open_parent_inside(const fs::path& ws, const std::vector<std::string>& parts, bool create, int* e) {
  // The first open may follow links because callers pass the realpath root. Every later folder is
  // opened with O_NOFOLLOW relative to the previous descriptor, so a link that appeared after
  // resolution fails instead of being followed.
  DirFd dir{::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    *e = errno;
    // The message is left empty; callers build theirs from *e.
    return err("");
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // EEXIST is tolerated, and the openat that follows then checks that what exists is a
    // directory.
    if (create && ::mkdirat(dir.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      *e = errno;
      return err("");
    }
    DirFd next{::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) {
      *e = errno;
      return err("");
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

// Failures are returned through the fields of InsidePath, not as a Result error, which is why
// callers read in-> without checking ok().
Result<InsidePath> resolve_inside_workspace(const fs::path& ws, const std::vector<std::string>& parts, bool create) {
  InsidePath out;
  auto fail = [&](int e) -> Result<InsidePath> {
    out.error = e;
    return out;
  };
  // If the folder is missing and create is set, it is made and resolved again; a failure of
  // create_directories shows up as the second realpath's errno.
  char* r = ::realpath(ws.c_str(), nullptr);
  if (!r && create && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(ws, ec);
    r = ::realpath(ws.c_str(), nullptr);
  }
  if (!r) return fail(errno);
  out.root = r;
  std::free(r);
  const std::string root = out.root.native();
  // A path is inside when it equals the root or continues it at a '/'. For root "/home/u/ws",
  // "/home/u/ws2/x" is outside, because the next char is '2'. A root of "/" contains everything.
  auto inside = [&](const std::string& p) {
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                         (root.back() == '/' || p[root.size()] == '/'));
  };
  std::string cur = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Avoids a doubled slash when cur is "/".
    std::string next = cur + (cur.back() == '/' ? "" : "/") + parts[i];
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // A missing component other than the last fails unless create is set; any other lstat error
      // always fails.
      if (errno != ENOENT || (!last && !create)) return fail(errno);
      // A missing last component is accepted as the name of a file still to be created, so the
      // walk ends there.
      if (last) {
        cur = std::move(next);
        break;
      }
      // EEXIST covers a folder made by someone else between lstat and mkdir; the second lstat
      // supplies its mode for the checks below.
      if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return fail(errno);
      if (::lstat(next.c_str(), &st) != 0) return fail(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // Followed only when what it names stays inside the workspace.
      char* t = ::realpath(next.c_str(), nullptr);
      if (!t) return fail(errno);
      next = t;
      std::free(t);
      if (!inside(next)) {
        out.outside = true;
        out.link_at = i;
        return out;
      }
      if (!last && (::stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return fail(ENOTDIR);
    } else if (!last && !S_ISDIR(st.st_mode)) {
      return fail(ENOTDIR);
    }
    // From here on, later components are looked up under the link's real target, not under the
    // link's own name.
    cur = std::move(next);
  }
  // cur is inside root at this point, so the relative components never contain "..". A last
  // component that links to the root itself leaves parts empty, which callers report as EISDIR.
  for (const auto& p : fs::path(cur).lexically_relative(out.root)) {
    const std::string s = p.string();
    if (!s.empty() && s != ".") out.parts.push_back(s);
  }
  return out;
}

namespace {

// Shows the asked components up to and including the link: parts {"a","lnk","f"} with upto 1 give
// "a/lnk".
std::string outside_text(const std::vector<std::string>& parts, size_t upto) {
  std::string shown;
  for (size_t i = 0; i <= upto && i < parts.size(); ++i) shown += (i ? "/" : "") + parts[i];
  return "link leads outside the workspace: " + escape_control_characters(shown);
}

}  // namespace

// Reads without the root's lock. The path is checked textually, then resolved through links, then
// reopened without following links, and the type checks apply to the descriptor actually opened.
Result<std::string> workspace_read_file(const std::string& workspace_id, const std::string& relative_path) {
  auto path = validate_relative_path(workspace_id, relative_path);
  if (!path.ok()) return err(path.error());
  const fs::path ws = resolve_workspace_dir(workspace_id);
  const auto asked = parts_below(path.value(), ws);
  // An empty component list means the path names the workspace folder itself, e.g. "" or "./".
  if (asked.empty()) return err("read failed: " + platform::errno_text(EISDIR));
  auto in = resolve_inside_workspace(ws, asked, false);
  if (in->outside) return err("read failed: " + outside_text(asked, in->link_at));
  if (in->error) return err("read failed: " + platform::errno_text(in->error));
  const auto& parts = in->parts;
  if (parts.empty()) return err("read failed: " + platform::errno_text(EISDIR));
  int e = 0;
  // The walk below passes no link: the path is the resolved one.
  auto dir = open_parent_inside(in->root, parts, false, &e);
  if (!dir.ok()) return err("read failed: " + platform::errno_text(e));
  // O_NONBLOCK so that a FIFO answers at once.
  DirFd fd{::openat(dir->fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (fd.fd < 0) return err("read failed: " + platform::errno_text(errno));
  struct stat sb {};
  if (::fstat(fd.fd, &sb) != 0) return err("read failed: " + platform::errno_text(errno));
  if (S_ISDIR(sb.st_mode)) return err("read failed: " + platform::errno_text(EISDIR));
  // FIFOs, devices and sockets are refused after opening; O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer.
  if (!S_ISREG(sb.st_mode)) return err("read failed: not a regular file");
  std::string bytes;
  Status rd = platform::read_in_pieces(fd.fd, static_cast<std::uint64_t>(sb.st_size), [&](const char* d, size_t n) {
    bytes.append(d, n);
    return true;
  });
  if (!rd.ok()) return err("read failed: " + rd.error());
  // Invalid UTF-8 is refused rather than replaced, unlike read_text_file_lossy.
  if (!is_valid_utf8(bytes)) return err("read failed: stream did not contain valid UTF-8");
  return bytes;
}

Status workspace_write_file(const std::string& workspace_id, const std::string& relative_path,
                            const std::string& content) {
  // The root's lock: a move holds it from before its first copy until the
  // new root is in use, so the write waits for it and lands in the root in
  // use then (every path below is resolved under the lock).
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err("write failed: " + root_lock.error());
  auto path = validate_relative_path(workspace_id, relative_path);
  if (!path.ok()) return err(path.error());
  const fs::path ws = resolve_workspace_dir(workspace_id);
  const auto asked = parts_below(path.value(), ws);
  if (asked.empty()) return err("write failed: " + platform::errno_text(EISDIR));
  // create lets missing parent folders be made during resolution; open_parent_inside below
  // tolerates their existence.
  auto in = resolve_inside_workspace(ws, asked, true);
  if (in->outside)
    return err((in->link_at + 1 < asked.size() ? "create parent dir failed: " : "write failed: ") +
               outside_text(asked, in->link_at));
  if (in->error) return err("create parent dir failed: " + platform::errno_text(in->error));
  const auto& parts = in->parts;
  if (parts.empty()) return err("write failed: " + platform::errno_text(EISDIR));
  int e = 0;
  auto dir = open_parent_inside(in->root, parts, true, &e);
  if (!dir.ok()) return err("create parent dir failed: " + platform::errno_text(e));
  const std::string& name = parts.back();
  struct stat old {};
  // Resolution already replaced inside links with their targets, so a link found at the final name
  // appeared afterwards; it is refused with ELOOP rather than written through.
  const bool exists = ::fstatat(dir->fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(old.st_mode)) return err("write failed: " + platform::errno_text(ELOOP));
  if (exists && S_ISDIR(old.st_mode)) return err("write failed: " + platform::errno_text(EISDIR));
  fs::path real_parent = in->root;
  // Rebuilds the textual path of the folder that dir points at, for remove_stale_temp_files.
  for (size_t i = 0; i + 1 < parts.size(); ++i) real_parent /= parts[i];
  platform::remove_stale_temp_files(real_parent);
  // The whole content goes to a temporary file that replaces the old one,
  // made with its final mode (a .env holds keys and is private).
  const std::string tmp = platform::temp_name_for(name, ".tmp");
  // The temporary file is created in the same open folder as the target, so renameat below swaps
  // names within that folder.
  auto made = platform::create_temp_file(dir->fd, tmp, name, platform::Privacy::ByName);
  if (!made.ok()) return err("write failed: " + made.error());
  DirFd fd{made.value()};
  Status st = platform::write_all(fd.fd, content);
  // fsync runs before the rename, so the new name never points at content not yet on disk, and an
  // error from close also fails the write.
  if (st.ok() && ::fsync(fd.fd) != 0) st = err(platform::errno_text(errno));
  if (::close(fd.fd) != 0 && st.ok()) st = err(platform::errno_text(errno));
  // The descriptor is already closed, so DirFd must not close it a second time.
  fd.fd = -1;
  if (st.ok() && ::renameat(dir->fd, tmp.c_str(), dir->fd, name.c_str()) != 0) st = err(platform::errno_text(errno));
  if (!st.ok()) {
    ::unlinkat(dir->fd, tmp.c_str(), 0);
    return err("write failed: " + st.error());
  }
  return ok_status();
}

// Order: root lock, id check, check of every entry, scaffold, folder lock, read, merge, write. One
// bad entry fails the whole update before anything is touched.
Status workspace_update_env(const std::string& workspace_id, const std::vector<EnvEntry>& entries) {
  // The root's lock first, as for workspace_write_file.
  auto root_lock = lock_state_file();
  if (!root_lock.ok()) return err("lock .env failed: " + root_lock.error());
  auto dir = checked_workspace_dir(workspace_id);
  if (!dir.ok()) return err(dir.error());
  // Keys and values are written unquoted: a line break would split the
  // setting, and a NUL or another control character would reach the backend
  // cut or altered (its environment is made from this file).
  for (const auto& e : entries) {
    if (e.key.find_first_of("\r\n") != std::string::npos)
      return err("env key must not contain a line break (CR or LF): " + quoted_text(trim_unicode(e.key)));
    if (e.value.find_first_of("\r\n") != std::string::npos)
      return err("env value of " + quoted_text(trim_unicode(e.key)) + " must not contain a line break (CR or LF)");
    if (has_control_character(e.key))
      return err("env key must not contain a control character: " + quoted_text(trim_unicode(e.key)));
    if (has_control_character(e.value))
      return err("env value of " + quoted_text(trim_unicode(e.key)) + " must not contain a control character");
  }
  // The scaffold ensures the folder and a header-only .env exist when none did.
  if (auto st = scaffold_workspace(dir.value()); !st.ok()) return st;
  // The workspace folder's lock: another instance may update the same file.
  auto lock = platform::FolderLock::acquire(dir.value());
  if (!lock.ok()) return err("lock .env failed: " + lock.error());
  const fs::path env_path = dir.value() / ".env";
  // A .env that exists but cannot be read is never replaced.
  std::string raw;
  // A read failure is tolerated only when the file is truly absent (stat fails with ENOENT or
  // ENOTDIR); a permission error, for example, stops the update.
  auto bytes = platform::read_file(env_path);
  if (bytes.ok()) {
    raw = std::move(bytes.value());
  } else {
    struct stat sb {};
    if (::stat(env_path.c_str(), &sb) == 0 || (errno != ENOENT && errno != ENOTDIR))
      return err("read .env failed: " + bytes.error());
  }
  // Only the merge sees sanitized text; when apply_env_entries returns nullopt, the raw bytes are
  // written back unchanged.
  auto updated = apply_env_entries(sanitize_utf8(raw), entries);
  const std::string& text = updated ? *updated : raw;
  // The file holds keys: private from the start, whatever the old one allowed.
  if (auto st = platform::atomic_write_file(env_path, text); !st.ok()) return err("write .env failed: " + st.error());
  return ok_status();
}

}  // namespace brivok

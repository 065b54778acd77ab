#include "data/cli.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/python_vars.hpp"
#include "core/text.hpp"
#include "data/paths.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/user_path.hpp"

namespace brivok {

namespace {

using platform::PathScope;
using platform::PathStore;
using platform::path_text;

bool has_metadata(const fs::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0;
}

std::vector<std::string_view> split_entries(std::string_view value) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t end = value.find(platform::kPathListSeparator, pos);
    if (end == std::string_view::npos) {
      out.push_back(value.substr(pos));
      return out;
    }
    out.push_back(value.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::string read_path_value_text(const PathStore& store, bool& ok) {
  auto v = store.read_value();
  ok = v.ok();
  return ok ? v.value() : std::string();
}

bool value_has_folder(const std::string& value, const std::string& folder) {
  for (auto entry : split_entries(value))
    if (path_entry_matches(entry, folder)) return true;
  return false;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string unix_time_text() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(secs < 0 ? 0 : secs);
}

}  // namespace

bool valid_cli_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

fs::path resolve_cli_shim_path(const fs::path& bin_dir, const std::string& name) { return bin_dir / name; }

fs::path choose_cli_bin_dir() {
  const fs::path beside = resolve_cli_bin_dir();
  std::error_code ec;
  const fs::path probe = fs::is_directory(beside, ec) ? beside : beside.parent_path();
  if (platform::folder_writable(probe)) return beside;
  return fs::absolute(resolve_root_dir(), ec) / "bin";
}

std::string CliBackend::display() const {
  std::string out = path_text(program);
  for (const auto& a : args) out += " " + a;
  return out;
}

namespace {
// One word for sh, whatever it holds: single quotes, each ' as '\''.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}
}  // namespace

std::string cli_shim_content(const fs::path& server_exe, const fs::path& root) {
  std::string cleared;
  for (const char* name : kClearedPythonVars) cleared += (cleared.empty() ? "" : "|") + std::string(name);
  std::string exports = "BRIVOK_ROOT=\"$root\"";
  for (const auto& [name, value] : kUtf8PythonVars) exports += std::string(" ") + name + "=" + value;
  for (const auto& [name, value] : kServerOutputVars) exports += std::string(" ") + name + "=" + value;
  // A build without a server of its own is not told to lack one.
  const bool server_shipped = has_metadata(server_exe);
  return std::string(kCliShimHead) +
         " the installation's backend server, else the backend\n"
         "# of the data root's venv, run by the venv's own Python (so that it\n"
         "# works wherever the root lives). Written by Brivok Desktop.\n"
         "server=" + sh_quote(server_exe.native()) + "\n"
         "server_shipped=" + (server_shipped ? "1" : "") + "\n"
         "root=" + sh_quote(root.native()) + "\n"
         "if [ -n \"${BRIVOK_ROOT-}\" ]; then root=$BRIVOK_ROOT; fi\n"
         "venv=$root/venv\n"
         "python=$venv/bin/python\n"
         "for name in $(awk 'BEGIN { for (k in ENVIRON) if (toupper(k) ~ /^(" + cleared + ")$/) print k }' </dev/null); do\n"
         "  unset \"$name\"\n"
         "done\n"
         "export " + exports + "\n"
         "if [ -e \"$server\" ]; then exec \"$server\" \"$@\"; fi\n"
         "if [ -x \"$python\" ]; then\n"
         "  if [ -f \"$venv/bin/brivok\" ]; then exec \"$python\" \"$venv/bin/brivok\" \"$@\"; fi\n"
         "  if \"$python\" -I -c 'import importlib.util, sys; sys.exit(0 if importlib.util.find_spec(\"brivok.main\") else 3)' "
         ">/dev/null 2>&1; then\n"
         "    exec \"$python\" -m brivok.main \"$@\"\n"
         "  fi\n"
         "fi\n"
         "# Nothing to run: what was looked for, and what is there.\n"
         "looked=\n"
         "if [ -n \"$server_shipped\" ]; then looked=\"随程序提供的服务器 $server（不存在）；\"; fi\n"
         "install=\"python3 -m venv \\\"$venv\\\" && \\\"$venv/bin/pip\\\" install brivok\"\n"
         "if [ ! -e \"$venv\" ] && [ ! -L \"$venv\" ]; then found=\"数据目录中没有 venv（$venv）\"\n"
         "elif [ ! -x \"$python\" ]; then found=\"venv $venv 中没有可运行的 bin/python\"\n"
         "else\n"
         "  found=\"venv $venv 中有 Python，但没有 brivok 包\"\n"
         "  install=\"\\\"$python\\\" -m pip install brivok\"\n"
         "fi\n"
         "printf '%s: 后端未安装。已查找: %s%s。\\n"
         "请尝试: 1) 在桌面程序中按 Ctrl+Shift+O 重新运行初始设置（将自动创建 venv 并安装后端）  "
         "2) 或在终端中安装: %s\\n' \"${0##*/}\" \"$looked\" \"$found\" \"$install\" >&2\n"
         "exit 127\n";
}

bool is_own_cli_shim(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = platform::read_file(path, 64 * 1024);
  return text.ok() && text.value().starts_with(kCliShimHead);
}

bool path_entry_matches(std::string_view entry, std::string_view folder) {
  return platform::same_path_entry(entry, folder);
}

std::string remove_path_entries(std::string_view value, std::string_view folder) {
  std::string out;
  bool first = true;
  for (auto entry : split_entries(value)) {
    if (path_entry_matches(entry, folder)) continue;
    if (!first) out += platform::kPathListSeparator;
    out += entry;
    first = false;
  }
  return out;
}

Result<CliBackend> cli_backend_exe_path() {
  const fs::path bundled = resolve_shipped_server_exe();
  if (has_metadata(bundled)) return CliBackend{bundled, {}};
  const fs::path venv = resolve_root_venv_dir();
  const fs::path script = venv / "bin" / "brivok";
  const fs::path python = resolve_venv_python(venv);
  // The console script's first line names the interpreter of the venv where
  // it was installed: the venv's own Python runs it wherever the venv is now.
  if (has_metadata(python) && has_metadata(script)) return CliBackend{python, {script.string()}};
  if (has_metadata(python)) return CliBackend{python, {"-m", "brivok.main"}};
  std::fprintf(stderr, "[cli_backend_exe_path] not found. checked:\n  bundled: %s\n  venv: %s\n  venv: %s\n",
               path_text(bundled).c_str(), path_text(script).c_str(), path_text(python).c_str());
  std::fflush(stderr);
  return err("未找到后端可执行文件（brivok-server 或 venv python）\n已检查: " + platform::shown_path(bundled) + " | " +
             platform::shown_path(script) + " | " + platform::shown_path(python));
}

std::optional<CliConfig> read_cli_config() {
  auto text = platform::read_file(resolve_root_dir() / "cli.json");
  if (!text.ok()) return std::nullopt;
  auto cfg = read_cli_config_file(text.value());
  if (!cfg.ok()) return std::nullopt;
  return cfg.value();
}

namespace {

// What cli.json says a registration put on the PATH.
struct Record {
  std::optional<CliConfig> cfg;
  // Listed: `added` read. Earlier: a file of an earlier version, without
  // it. Unknown: no record, or `added` cannot be read.
  enum class Added { Listed, Earlier, Unknown } kind = Added::Unknown;
  CliAdded added;

  const CliAdded* listed() const { return kind == Added::Listed ? &added : nullptr; }
  // Whether the registration had put its folder on the PATH.
  bool had_path() const {
    if (!cfg) return false;
    if (kind == Added::Listed) return !added.startFiles.empty() || added.pathStore.has_value();
    return cfg->addToPath;
  }
};

Record read_record() {
  Record r;
  auto text = platform::read_file(resolve_root_dir() / "cli.json");
  if (!text.ok()) return r;
  if (auto cfg = read_cli_config_file(text.value()); cfg.ok()) r.cfg = cfg.value();
  if (!r.cfg) return r;
  auto added = read_cli_added_file(text.value());
  if (!added.ok()) return r;
  if (!added.value()) r.kind = Record::Added::Earlier;
  else {
    r.kind = Record::Added::Listed;
    r.added = std::move(*added.value());
  }
  return r;
}

// The folder on the user PATH store. An error when a rule refuses the
// folder (one the store cannot hold, the length limit); `left_alone` the
// reason the store could not be shared, and then it is as it was. The
// program's entry for `replaces` is replaced where it stands; `wrote` tells
// whether the program's entry went in.
Status add_folder_to_store(const fs::path& folder, std::string& left_alone,
                           const std::optional<std::string>& replaces = std::nullopt, bool* wrote = nullptr) {
  std::string text = path_text(folder);
  auto store = PathStore::open(PathScope::User, true);
  if (!store.ok()) {
    left_alone = "无法打开用户环境变量注册表: " + store.error();
    return ok_status();
  }
  auto current = store->read_value();
  if (!current.ok()) {
    left_alone = "PATH 注册表值类型异常: " + current.error();
    return ok_status();
  }
  if (value_has_folder(current.value(), text)) return ok_status();
  // The folder goes into the store as it is: refuse one the store would
  // split, expand or unquote.
  if (!platform::path_entry_storable(text)) return err("写入 PATH 注册表失败: unsupported character in folder path");
  std::string next = current.value().empty() ? text : current.value() + platform::kPathListSeparator + text;
  if (next.size() >= 2048) return err("PATH 环境变量已接近长度限制 (2048)，无法追加");
  if (auto w = platform::set_store_entry(store->file(), text, replaces); !w.ok()) {
    left_alone = "写入 PATH 注册表失败: " + w.error();
    return ok_status();
  }
  if (wrote) *wrote = true;
  platform::broadcast_environment_change();
  return ok_status();
}

}  // namespace

Status add_to_user_path(const fs::path& folder) {
  std::string left_alone;
  if (auto s = add_folder_to_store(folder, left_alone); !s.ok()) return s;
  if (!left_alone.empty()) return err(left_alone);
  return ok_status();
}

namespace {

constexpr BlockMarkers kStartBlock = {"# >>> Brivok Desktop: command folder on PATH >>>",
                                      "# <<< Brivok Desktop: command folder on PATH <<<"};

// The user's login shell: $SHELL, else the passwd entry.
std::string login_shell() {
  if (auto s = platform::get_env("SHELL"); s && !s->empty()) return *s;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) return pw->pw_shell;
  return {};
}

bool login_shell_is_zsh() { return fs::path(login_shell()).filename() == "zsh"; }

bool entry_there(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string start_block_body(const std::string& folder) {
  return "case \":${PATH}:\" in *\":" + folder + ":\"*) ;; *) export PATH=\"${PATH:+${PATH}:}" + folder +
         "\" ;; esac\n";
}

// The folder a block body puts on PATH, when the body is exactly as the
// program writes it.
std::optional<std::string> start_body_folder(std::string_view body) {
  constexpr std::string_view key = "export PATH=\"${PATH:+${PATH}:}";
  size_t at = body.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  const size_t end = body.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string folder(body.substr(at, end - at));
  if (body != start_block_body(folder)) return std::nullopt;
  return folder;
}

bool names_any(const std::optional<std::string>& named, const std::vector<std::string>& folders) {
  if (!named) return false;
  for (const auto& f : folders)
    if (path_entry_matches(*named, f)) return true;
  return false;
}

// Accepts the program's block bodies that name one of `folders`.
OwnBody start_body_naming(std::vector<std::string> folders) {
  return [folders = std::move(folders)](std::string_view body) { return names_any(start_body_folder(body), folders); };
}

// Whether `text` holds the program's block for one of `folders`.
bool holds_block(const std::string& text, const std::vector<std::string>& folders) {
  return find_marked_block(text, kStartBlock, start_body_naming(folders)).has_value();
}

// Where rewrite_in_place keeps a start file as it was while changing it.
fs::path in_place_copy(const fs::path& target) { return fs::path(target.native() + ".brivok-backup"); }

Status sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(platform::errno_text(errno));
  const bool synced = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  return synced ? ok_status() : err(platform::errno_text(e));
}

// The text without any of the program's blocks, whatever folder they name:
// the user's part, which a change of the program leaves as it is.
std::string users_part(std::string text) {
  const OwnBody any = [](std::string_view body) { return start_body_folder(body).has_value(); };
  while (find_marked_block(text, kStartBlock, any)) {
    auto without = without_marked_block(text, kStartBlock, any);
    if (!without) return {};  // made for the block alone
    if (*without == text) break;
    text = std::move(*without);
  }
  return text;
}

// Settles the copy a change in place kept beside the start file `target`
// (now `text`, empty when missing) before the file is looked at again. The
// copy only ever stands under its name whole. It goes when it holds nothing
// the file lacks: the change never came (the file is as the copy), or it
// finished (the two differ only by the program's block), or it is empty.
// Otherwise the change was cut off or the file was edited since: the copy
// is the file as it was before that change, which only the user can judge;
// the error says so, and the file is not changed while the copy is there.
// Temporary files of a writer that ended on the way go too.
Status settle_in_place_copy(const fs::path& target, const std::string& text) {
  platform::remove_stale_temp_files(target.parent_path());
  const fs::path copy = in_place_copy(target);
  struct stat cs {};
  if (::lstat(copy.c_str(), &cs) != 0) {
    if (errno == ENOENT) return ok_status();
    return err(platform::shown_path(copy) + ": " + platform::errno_text(errno));
  }
  // Only a plain file of this user is the program's copy.
  if (!S_ISREG(cs.st_mode) || cs.st_uid != ::geteuid() || cs.st_nlink != 1)
    return err(platform::shown_path(copy) + " stands where a copy of the file would be kept");
  auto was = platform::read_file(copy);
  if (!was.ok()) return err(platform::shown_path(copy) + ": " + was.error());
  if (!was->empty() && *was != text && users_part(*was) != users_part(text))
    return err("a change that did not finish, or edits since, left it unlike the file as it was in " +
               platform::shown_path(copy) + "; compare the two, then remove the copy");
  if (::unlink(copy.c_str()) != 0 && errno != ENOENT)
    return err(platform::shown_path(copy) + ": " + platform::errno_text(errno));
  (void)sync_folder(copy.parent_path());
  return ok_status();
}

// One start file as it is now: its text, the file a link at its name leads
// to (the one that is edited), and why it may not be changed while a copy
// of a change that did not finish is beside it. An error when it cannot be
// read.
struct StartFile {
  fs::path target;
  std::string text;
  bool exists = true;
  std::optional<std::string> copy_waits;
};
Result<StartFile> read_start_file(const fs::path& file) {
  StartFile sf{file, {}, false, std::nullopt};
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    auto text = platform::read_file(file);
    if (!text.ok()) return err(text.error());
    std::error_code ec;
    fs::path target = S_ISLNK(st.st_mode) ? fs::canonical(file, ec) : file;
    if (ec) return err(platform::error_text(ec));
    sf = StartFile{target, text.value(), true, std::nullopt};
  }
  if (auto settled = settle_in_place_copy(sf.target, sf.text); !settled.ok()) sf.copy_waits = settled.error();
  return sf;
}

// Whether the start file (its status `st`) is the program's to change: one
// of this user (root leaves another user's file alone too, whatever its
// mode), not one the user keeps read-only (no write bit), nor one this user
// may not write.
Status start_file_writable(const fs::path& target, const struct stat& st) {
  if (st.st_uid != ::geteuid()) return err("owned by another user");
  if ((st.st_mode & 0222) == 0) return err("read-only file");
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return err(platform::errno_text(errno));
  return ok_status();
}

// The whole content of an open file, from its start.
Result<std::string> read_whole(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return err(platform::errno_text(errno));
  std::string out;
  auto st = platform::read_in_pieces(fd, platform::kReadFileMax, [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  });
  if (!st.ok()) return err(st.error());
  return out;
}

// Puts `bytes` into the open file itself, flushed, and reads them back.
Status overwrite(int fd, const std::string& bytes) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return err(platform::errno_text(errno));
  if (auto w = platform::write_all(fd, bytes); !w.ok()) return w;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd) != 0) return err(platform::errno_text(errno));
  auto back = read_whole(fd);
  if (!back.ok()) return err(back.error());
  if (back.value() != bytes) return err("the file does not read back as written");
  return ok_status();
}

// Changes a start file that has other hard links in the file itself, so that
// all its names stay one file. Its content as read (`was`) goes first into a
// copy beside it, which takes its name only once it is whole and on disk
// (written under a temporary name, flushed, renamed, the folder flushed); the
// copy is removed once the new content is flushed and reads back, and a
// change that fails puts `was` back. A copy that stays (the program ended in
// between) is settled when the file is read again (settle_in_place_copy).
Status rewrite_in_place(const fs::path& target, const struct stat& seen, const std::string& was,
                        const std::string& next) {
  const fs::path copy = in_place_copy(target);
  struct stat cs {};
  if (::lstat(copy.c_str(), &cs) == 0)
    return err(platform::shown_path(copy) + " stands where a copy of the file would be kept");
  const int fd = ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(platform::errno_text(errno));
  auto done = [fd](Status s) {
    ::close(fd);
    return s;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return done(err(platform::errno_text(errno)));
  auto now = read_whole(fd);
  if (!now.ok()) return done(err(now.error()));
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || now.value() != was)
    return done(err("the file changed while it was being edited"));
  auto staged = platform::StagedFile::write(copy, was, platform::Privacy::Private);
  if (!staged.ok()) return done(err(staged.error()));
  Status kept = staged.value().commit();
  if (kept.ok()) kept = sync_folder(copy.parent_path());
  if (!kept.ok()) {
    ::unlink(copy.c_str());
    return done(kept);
  }
  Status wrote = overwrite(fd, next);
  if (!wrote.ok() && !overwrite(fd, was).ok())
    return done(err(wrote.error() + "; the file as it was is in " + platform::shown_path(copy)));
  ::unlink(copy.c_str());
  (void)sync_folder(copy.parent_path());
  return done(wrote);
}

// Puts `next` in place of a start file read as `sf` (at `file`; a link there
// is edited where it leads); none removes a file made for the block. A file
// with other hard links is changed in place; a file the program may not
// change is left alone, with the reason.
Status put_start_file(const fs::path& file, const StartFile& sf, const std::optional<std::string>& next) {
  if (sf.copy_waits) return err(*sf.copy_waits);
  struct stat st {};
  if (sf.exists && ::lstat(sf.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto w = start_file_writable(sf.target, st); !w.ok()) return w;
    // Other names lead to it: it is the user's as well, and stays, empty
    // when nothing else is left.
    if (st.st_nlink > 1) return rewrite_in_place(sf.target, st, sf.text, next.value_or(""));
  }
  // Made for the block: the file goes as it came, unless a link now leads
  // to it (then it is the user's, and stays, empty).
  if (!next && sf.target == file) {
    if (::unlink(file.c_str()) != 0) return err(platform::errno_text(errno));
    return ok_status();
  }
  return platform::atomic_write_file(sf.target, next.value_or(""));
}

// The answer's notes on files left alone.
std::string untouched_note(const std::vector<std::string>& start_files, const std::vector<std::string>& stores) {
  std::string out;
  for (const auto& u : start_files) out += (out.empty() ? "\n以下终端启动文件无法读取或写入，未修改: " : "; ") + u;
  for (size_t i = 0; i < stores.size(); ++i) out += (i == 0 ? "\n以下用户 PATH 文件无法共用，未修改: " : "; ") + stores[i];
  return out;
}

std::string problem(const fs::path& file, const std::string& why) { return path_text(file) + " (" + why + ")"; }

void add_unique(std::vector<std::string>& list, const std::vector<std::string>& items) {
  for (const auto& i : items)
    if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
}

// The start files of a new terminal that hold the block, each with its reader:
// the one a login bash reads (the first of ~/.bash_profile, ~/.bash_login,
// ~/.profile) and ~/.bashrc; ~/.zshenv instead when the login shell is zsh.
std::vector<fs::path> new_terminal_files(const fs::path& home) {
  if (login_shell_is_zsh()) return {home / ".zshenv"};
  fs::path login = home / ".profile";
  for (const char* n : {".bash_profile", ".bash_login"})
    if (entry_there(home / n)) {
      login = home / n;
      break;
    }
  return {login, home / ".bashrc"};
}

// Which of the program's marked entries are its own: those in the files its
// record lists as written by it. A record of an earlier version lists none,
// and one whose list cannot be read says nothing: then its entries for the
// recorded folder count as its own wherever they are. With no record, none.
struct Owned {
  bool anywhere = false;
  const CliAdded* listed = nullptr;

  bool start_file(const fs::path& f) const {
    if (anywhere) return true;
    if (!listed) return false;
    const std::string name = path_text(f);
    return std::find(listed->startFiles.begin(), listed->startFiles.end(), name) != listed->startFiles.end();
  }
  bool store(const fs::path& f) const { return anywhere || (listed && listed->pathStore == path_text(f)); }
};

Owned owned_by(const Record& r) {
  if (!r.cfg) return {};
  if (const CliAdded* l = r.listed()) return {false, l};
  return {true, nullptr};
}

// Where the program's PATH entries may be: the places the record lists
// (absolute paths only) and the ones a new terminal and the session read now.
std::vector<fs::path> start_file_places(const Owned& owned) {
  std::vector<fs::path> out;
  if (owned.listed)
    for (const auto& f : owned.listed->startFiles)
      if (!f.empty() && f.front() == '/') out.emplace_back(f);
  for (auto& f : shell_start_files(true))
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  return out;
}

std::vector<fs::path> store_places(const Owned& owned) {
  std::vector<fs::path> out;
  if (owned.listed && owned.listed->pathStore && !owned.listed->pathStore->empty() &&
      owned.listed->pathStore->front() == '/')
    out.emplace_back(*owned.listed->pathStore);
  if (auto f = platform::user_path_store_file(); f && std::find(out.begin(), out.end(), *f) == out.end())
    out.push_back(*f);
  return out;
}

// Files left alone while taking entries out.
struct Untouched {
  std::vector<std::string> start_files, stores;
};

// Takes the program's own blocks and store entries that name one of
// `folders` out of every place they may be; `also_elsewhere`, when set, is
// taken out of stores other than the session's too (only that one is read).
// The files that cannot be read or written are left alone and answered.
Untouched take_out_path(const std::vector<std::string>& folders, const Owned& owned,
                        const std::optional<std::string>& also_elsewhere = std::nullopt) {
  Untouched out;
  if (folders.empty() && !also_elsewhere) return out;
  for (const auto& file : start_file_places(owned)) {
    auto sf = read_start_file(file);
    if (!sf.ok()) {
      out.start_files.push_back(problem(file, sf.error()));
      continue;
    }
    if (!sf->exists || !owned.start_file(file) || !holds_block(sf->text, folders)) continue;
    const auto next = without_marked_block(sf->text, kStartBlock, start_body_naming(folders));
    if (auto w = put_start_file(file, *sf, next); !w.ok()) out.start_files.push_back(problem(file, w.error()));
  }
  const auto session = platform::user_path_store_file();
  for (const auto& store : store_places(owned)) {
    if (!owned.store(store)) {
      if (auto s = platform::store_shareable(store); !s.ok()) out.stores.push_back(problem(store, s.error()));
      continue;
    }
    std::vector<std::string> names = folders;
    if (also_elsewhere && store != session) names.push_back(*also_elsewhere);
    for (const auto& folder : names)
      if (auto s = platform::remove_store_entry(store, folder); !s.ok()) {
        out.stores.push_back(problem(store, s.error()));
        break;
      }
  }
  return out;
}

// Puts the program's block for `folder` into each start file, once: its own
// block for `replaces` is replaced where it stands, else a new one goes after
// the user's lines; a link at a file's name is edited where it leads. The
// files that cannot be read or written are left alone and answered
// (`problems`); `wrote` are those that got the block.
struct SetBlocks {
  std::vector<std::string> problems;
  std::vector<fs::path> wrote;
};
SetBlocks set_start_file_blocks(const std::string& folder, const Owned& owned,
                                const std::optional<std::string>& replaces) {
  SetBlocks out;
  for (const auto& file : shell_start_files(false)) {
    auto sf = read_start_file(file);
    if (!sf.ok()) {
      out.problems.push_back(problem(file, sf.error()));
      continue;
    }
    if (sf->exists && holds_block(sf->text, {folder})) continue;  // written once
    const OwnBody replaced = replaces && owned.start_file(file) ? start_body_naming({*replaces})
                                                                 : OwnBody([](std::string_view) { return false; });
    const std::string next = with_marked_block(sf->text, sf->exists, kStartBlock, start_block_body(folder), replaced);
    if (auto w = put_start_file(file, *sf, next); !w.ok()) out.problems.push_back(problem(file, w.error()));
    else out.wrote.push_back(file);
  }
  return out;
}

}  // namespace

std::string path_start_block(const std::string& folder, StartFileWas was) {
  return marked_block(kStartBlock, was, start_block_body(folder));
}

std::vector<fs::path> shell_start_files(bool all) {
  auto home = platform::home_dir();
  if (!home) return {};
  std::vector<fs::path> out = {*home / ".profile", *home / ".bashrc"};
  for (const char* n : {".bash_profile", ".bash_login"})
    if (entry_there(*home / n)) out.push_back(*home / n);
  if (all || login_shell_is_zsh() || entry_there(*home / ".zshrc") || entry_there(*home / ".zshenv"))
    out.push_back(*home / ".zshenv");
  if (all) std::erase_if(out, [](const fs::path& p) { return !entry_there(p); });
  return out;
}

bool start_files_put_on_path(const std::string& folder) {
  auto home = platform::home_dir();
  if (!home) return false;
  for (const auto& file : new_terminal_files(*home)) {
    auto text = platform::read_file(file);
    if (!text.ok() || !holds_block(text.value(), {folder})) return false;
  }
  return true;
}

Result<std::string> register_cli(const std::vector<std::string>& commands, bool add_to_path) {
  if (commands.empty()) return err("至少需要选择一个命令名称");
  for (const auto& name : commands)
    if (!valid_cli_name(name)) return err("命令名 '" + escape_control_characters(name) + "' 包含非法字符");
  fs::path bin = choose_cli_bin_dir();
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return err("创建 bin 目录失败: " + platform::error_text(ec));
  auto backend = cli_backend_exe_path();
  if (!backend.ok()) return err(backend.error());
  // A file of the user's at a shim's name is never replaced.
  for (const auto& name : commands) {
    fs::path shim = resolve_cli_shim_path(bin, name);
    if (entry_there(shim) && !is_own_cli_shim(shim))
      return err("写入 " + platform::shown_path(shim) + " 失败: 此处已有一个不是 Brivok 写入的文件，未覆盖");
  }
  const std::string content = cli_shim_content(resolve_shipped_server_exe(), fs::absolute(resolve_root_dir(), ec));
  for (const auto& name : commands) {
    fs::path shim = resolve_cli_shim_path(bin, name);
    auto w = platform::atomic_write_file(shim, content);
    if (w.ok()) {
      std::error_code pec;
      fs::permissions(shim, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::replace, pec);
      if (pec) w = err(platform::error_text(pec));
    }
    if (!w.ok()) return err("写入 " + platform::shown_path(shim) + " 失败: " + w.error());
  }
  const std::string bin_text = path_text(bin);
  const Record before = read_record();
  const Owned owned = owned_by(before);
  // The program's entries for the folder before, where they are its own, are
  // replaced where they stand.
  const std::optional<std::string> previous = before.cfg ? std::optional(before.cfg->binDir) : std::nullopt;
  const auto session_store = platform::user_path_store_file();
  Untouched untouched;
  // An earlier version kept its entry among the user's in one PATH line of
  // the store: it goes, and the program's own block takes its place.
  if (before.kind == Record::Added::Earlier && before.cfg->addToPath && session_store)
    if (auto s = platform::remove_earlier_store_entry(*session_store, before.cfg->binDir); !s.ok())
      untouched.stores.push_back(problem(*session_store, s.error()));
  bool store_wrote = false;
  std::vector<fs::path> wrote;
  if (add_to_path) {
    std::string left_alone;
    const bool store_owned = session_store && owned.store(*session_store);
    if (auto p = add_folder_to_store(bin, left_alone, store_owned ? previous : std::nullopt, &store_wrote); !p.ok())
      return err(p.error());
    if (!left_alone.empty() && session_store) add_unique(untouched.stores, {problem(*session_store, left_alone)});
    // A new terminal reads the shell's start files, not the session's store.
    // (A folder the store cannot hold passes here only when the user's own
    // line names it; it never goes into a shell line.)
    if (platform::path_entry_storable(bin_text)) {
      auto set = set_start_file_blocks(bin_text, owned, previous);
      add_unique(untouched.start_files, set.problems);
      wrote = std::move(set.wrote);
    }
  }
  // What the registration before put on the PATH and this one does not keep
  // goes: all of it without "add to PATH", else a bin folder of its own.
  std::vector<std::string> gone;
  if (before.cfg && !path_entry_matches(before.cfg->binDir, bin_text)) gone.push_back(before.cfg->binDir);
  if (!add_to_path) gone.push_back(bin_text);
  const Untouched left = take_out_path(gone, owned, add_to_path ? std::optional(bin_text) : std::nullopt);
  if (add_to_path || before.had_path()) {
    add_unique(untouched.start_files, left.start_files);
    add_unique(untouched.stores, left.stores);
  }
  // The record: where the program's own entry for this folder is now (a
  // block of the user's that looks the same is not the program's to take out).
  CliAdded added;
  if (add_to_path) {
    for (const auto& file : start_file_places(owned)) {
      if (!owned.start_file(file) && std::find(wrote.begin(), wrote.end(), file) == wrote.end()) continue;
      auto text = platform::read_file(file);
      if (text.ok() && holds_block(text.value(), {bin_text})) added.startFiles.push_back(path_text(file));
    }
    if (session_store && (store_wrote || owned.store(*session_store)) &&
        platform::store_holds_entry(*session_store, bin_text))
      added.pathStore = path_text(*session_store);
  }
  CliConfig cfg;
  cfg.commands = commands;
  cfg.addToPath = add_to_path;
  cfg.binDir = bin_text;
  cfg.installedAt = unix_time_text();
  std::string text;
  try {
    json j = json(cfg);
    j["added"] = json(added);
    text = to_pretty(j);
  } catch (const std::exception& e) {
    return err(std::string("序列化 CLI 配置失败: ") + e.what());
  }
  if (auto w = platform::atomic_write_file(resolve_root_dir() / "cli.json", text); !w.ok())
    return err("写入 cli.json 失败: " + w.error());
  return "CLI 命令已注册: " + join(commands, ", ") + (add_to_path ? " (已添加到 PATH)" : "") + "，将运行: " +
         backend->display() + untouched_note(untouched.start_files, untouched.stores);
}

CliStatus get_cli_status() {
  CliStatus st;
  auto cfg = read_cli_config();
  if (!cfg) {
    st.binDir = path_text(choose_cli_bin_dir());
    return st;
  }
  fs::path bin(cfg->binDir);
  for (const auto& name : cfg->commands)
    if (valid_cli_name(name) && has_metadata(resolve_cli_shim_path(bin, name))) st.registeredCommands.push_back(name);
  // What a new terminal sees: the machine's PATH, or the blocks of the
  // start files it reads (the user store counts only from the next log-in).
  if (auto store = PathStore::open(PathScope::Machine, false); store.ok()) {
    bool ok = false;
    std::string value = read_path_value_text(store.value(), ok);
    st.inPath = ok && value_has_folder(value, cfg->binDir);
  }
  if (!st.inPath) st.inPath = start_files_put_on_path(cfg->binDir);
  st.binDir = cfg->binDir;
  return st;
}

Status refresh_cli_registration() {
  auto before = read_cli_config();
  if (!before || before->commands.empty()) return ok_status();
  // The registration written again takes what it put on the PATH for a bin
  // folder that moved with the root to the new one.
  auto r = register_cli(before->commands, before->addToPath);
  if (!r.ok()) return err(r.error());
  return ok_status();
}

Result<std::string> unregister_cli() {
  const Record before = read_record();
  if (!before.cfg) return err("未找到 CLI 配置");
  const CliConfig& cfg = *before.cfg;
  fs::path bin(cfg.binDir);
  // Only the shims the program wrote: a record never makes this delete
  // anything else, a file of the user's at a shim's name included.
  for (const auto& name : cfg.commands) {
    if (!valid_cli_name(name)) continue;
    const fs::path shim = resolve_cli_shim_path(bin, name);
    if (is_own_cli_shim(shim)) ::unlink(shim.c_str());
  }
  // Everything the registration put on the PATH: the blocks and the store's
  // entry wherever they are, and an entry an earlier version kept in the
  // user's PATH line when its record says it put one there. The machine's
  // PATH is never written.
  Untouched untouched;
  if (before.kind == Record::Added::Earlier && cfg.addToPath)
    if (auto store = platform::user_path_store_file())
      if (auto s = platform::remove_earlier_store_entry(*store, cfg.binDir); !s.ok())
        untouched.stores.push_back(problem(*store, s.error()));
  const Untouched left = take_out_path({cfg.binDir}, owned_by(before));
  add_unique(untouched.start_files, left.start_files);
  add_unique(untouched.stores, left.stores);
  if (!before.had_path()) untouched = {};
  {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(bin, ec)) && fs::is_empty(bin, ec) && !ec) fs::remove(bin, ec);
  }
  std::error_code ec;
  fs::remove(resolve_root_dir() / "cli.json", ec);
  return "CLI 命令已注销" + untouched_note(untouched.start_files, untouched.stores);
}

}  // namespace brivok

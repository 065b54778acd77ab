#include "test_util.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/folder_lock.hpp"

namespace brivok::test {

namespace {

// Every TempDir of a test process lies in a folder of the process's own in
// the temporary folder, locked while the process runs and marked once
// locked. A test killed at its time limit leaves that folder behind: the next
// test process to make a TempDir removes each marked folder whose lock
// nobody holds any more.
constexpr std::string_view kProcessFolderPrefix = "brivok-tests-";
constexpr const char* kInUseMark = ".in-use";

// Removes `dir` whole, folders a test left without write or search
// permission included.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  // A folder's permissions are mended before the iterator opens it.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, kind);
  }
  fs::remove_all(dir, ec);
}

void remove_abandoned_process_folders(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (dir.filename().string().rfind(kProcessFolderPrefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    auto lock = platform::FolderLock::acquire(dir, std::chrono::milliseconds(0));
    if (!lock.ok()) continue;  // its process runs
    // Unmarked: its process may be between making the folder and locking it.
    if (::lstat((dir / kInUseMark).c_str(), &st) != 0) continue;
    remove_tree(dir);
  }
}

class ProcessFolder {
 public:
  ProcessFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    remove_abandoned_process_folders(base);
    std::string tmpl = (base / (std::string(kProcessFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Passable, as the temporary folder is, for a test that runs a part as
    // another user in a TempDir it opened to that user.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Another process's sweep may hold the lock for a moment.
    auto lock = platform::FolderLock::acquire(path_, std::chrono::seconds(30));
    if (!lock.ok()) throw std::runtime_error("cannot lock " + path_.string() + ": " + lock.error());
    lock_.emplace(std::move(*lock));
    write_text(path_ / kInUseMark, "");
  }
  ~ProcessFolder() {
    if (::getpid() == owner_) remove_tree(path_);  // not at the exit of a forked child
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::optional<platform::FolderLock> lock_;
  pid_t owner_ = ::getpid();
};

const fs::path& process_folder() {
  static ProcessFolder folder;
  return folder.path();
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (process_folder() / "brivok-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* o = std::getenv(name)) {
    had_old_ = true;
    old_ = o;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const char* name, std::nullptr_t) : name_(name) {
  if (const char* o = std::getenv(name)) {
    had_old_ = true;
    old_ = o;
  }
  ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_old_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

TempRoot::TempRoot()
    : root_(dir_.path() / "root"),
      home_(dir_.path() / "home"),
      root_env_("BRIVOK_ROOT", (dir_.path() / "root").string()),
      home_env_("HOME", (dir_.path() / "home").string()) {
  fs::create_directories(home_);
}

void RecordingApp::emit(const std::string& event, const std::string& payload) {
  std::lock_guard lk(mu);
  events.emplace_back(event, json::parse(payload));
}
void RecordingApp::channel_send(const json& channel, const std::string& message) {
  std::lock_guard lk(mu);
  messages.emplace_back(channel, json::parse(message));
}
void RecordingApp::set_tray_backend_status(const std::string& status) {
  std::lock_guard lk(mu);
  tray_statuses.push_back(status);
}

namespace {
struct Waiter : Responder {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Recorded rec;
  void resolve(std::string text) override { finish(true, json::parse(text)); }
  void reject(json v) override { finish(false, std::move(v)); }
  void finish(bool ok, json v) {
    std::lock_guard lk(mu);
    if (done) throw std::logic_error("call answered twice");
    done = true;
    rec.ok = ok;
    rec.value = std::move(v);
    cv.notify_all();
  }
};
}  // namespace

Recorded invoke(const std::string& name, const json& args, std::shared_ptr<RecordingApp> app, int timeout_secs) {
  auto w = std::make_shared<Waiter>();
  if (!app) app = std::make_shared<RecordingApp>();
  if (!invoke_handler(Call{name, args, w, app})) return Recorded{false, json(command_not_found_text(name))};
  std::unique_lock lk(w->mu);
  if (!w->cv.wait_for(lk, std::chrono::seconds(timeout_secs), [&] { return w->done; }))
    throw std::runtime_error("command " + name + " was not answered in time");
  return w->rec;
}

bool enter_private_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
      std::ofstream f(file);
      f << text;
      f.flush();
      return static_cast<bool>(f);
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool private_mount_namespaces_usable() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(enter_private_mount_namespace() ? 0 : 1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string in_child_process(const fs::path& dir, const std::function<std::string(bool entered)>& body) {
  const fs::path out = dir / "outcome.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string result;
    try {
      result = body(enter_private_mount_namespace());
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    std::ofstream(out) << result;
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "the child ended with status " + std::to_string(st);
  return read_text(out);
}

namespace {
// Whether this process is in a user namespace below the machine's first one,
// as a user other than root is after enter_private_mount_namespace.
bool in_user_namespace() {
  std::ifstream f("/proc/self/uid_map");
  unsigned long inside = 0, outside = 0, count = 0;
  return !(f >> inside >> outside >> count) || inside != 0 || outside != 0 || count != 4294967295UL;
}
}  // namespace

std::string mount_overlay(const fs::path& lower, const fs::path& upper, const fs::path& work, const fs::path& at) {
  std::string opts = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string() +
                     ",redirect_dir=off";
  // The overlay keeps what it notes on its layers (the whiteouts of removed
  // folders among them) in extended attributes: the trusted ones are only
  // root's of the machine's first user namespace, so inside another one it
  // keeps them as user attributes.
  if (in_user_namespace()) opts += ",userxattr";
  if (::mount("overlay", at.c_str(), "overlay", 0, opts.c_str()) != 0)
    return "cannot mount an overlay at " + at.string() + ": " + std::strerror(errno);
  return "";
}

std::optional<std::string> why_no_overlay() {
  TempDir dir;
  const fs::path d = fs::canonical(dir.path());
  const std::string why = in_child_process(d, [&](bool entered) -> std::string {
    if (!entered) return "this machine makes no private mount namespace";
    for (const char* sub : {"lower/x", "upper", "work", "merged"}) fs::create_directories(d / sub);
    // Without them on the upper layer the overlay mounts, then fails at its
    // first removal of a folder of the lower layer (a tmpfs keeps user
    // attributes from Linux 6.6 on).
    const char* const name = in_user_namespace() ? "user.brivok-probe" : "trusted.brivok-probe";
    if (::setxattr((d / "upper").c_str(), name, "1", 1, 0) != 0)
      return std::string("the temporary folder's file system keeps no ") + name + " attribute, which an overlay " +
             "keeps on its upper layer (" + std::strerror(errno) + ")";
    if (auto failed = mount_overlay(d / "lower", d / "upper", d / "work", d / "merged"); !failed.empty())
      return failed;
    ::umount2((d / "merged").c_str(), MNT_DETACH);
    return "";
  });
  if (why.empty()) return std::nullopt;
  return why;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::map<std::string, std::string> tree_of(const fs::path& dir, bool modes) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path q = it->path();
    struct stat st {};
    ::lstat(q.c_str(), &st);
    const std::string mode = modes ? " " + std::to_string(st.st_mode & 07777) + " " : " ";
    out[q.string().substr(dir.string().size())] = S_ISLNK(st.st_mode)   ? "link " + fs::read_symlink(q).string()
                                                  : S_ISDIR(st.st_mode) ? "folder" + (modes ? mode : std::string())
                                                  : S_ISREG(st.st_mode) ? "file" + mode + read_text(q)
                                                                        : "other" + mode;
  }
  return out;
}

void write_text(const fs::path& p, const std::string& s) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << s;
}

pid_t start_invoke(const std::string& name, const json& args) {
  const std::string tool = (fs::path(BRIVOK_BINARY_DIR) / "tests/tools/invoke").string();
  const std::string a = args.dump();
  const char* argv[] = {tool.c_str(), name.c_str(), a.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, tool.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace brivok::test

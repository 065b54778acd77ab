#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "platform/env.hpp"

namespace brivok::platform {

namespace {

constexpr size_t kMaxMessage = 256 * 1024;

// A folder owned by us, not a link, with no access for others.
bool private_dir(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool fill_addr(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The longest answer a second launch reads.
constexpr size_t kMaxAnswer = 4096;

// Connects to the running instance and delivers the message; waits for its
// answer, a line (the peer closes after writing it), and keeps it in `answer`.
bool hand_over(const std::filesystem::path& sock, const LaunchMessage& msg, std::string& answer) {
  sockaddr_un addr;
  if (!fill_addr(sock, addr)) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = write_all(fd, encode_launch_message(msg) + "\n");
      ::shutdown(fd, SHUT_WR);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      std::string got;
      char buf[512];
      while (got.size() < kMaxAnswer && got.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      answer = got.substr(0, std::min(got.find('\n'), kMaxAnswer));
      return ok;
    }
    ::close(fd);
    // The running instance may still be setting up its socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

std::string encode_launch_message(const LaunchMessage& m) {
  nlohmann::json j = {{"cwd", m.cwd}, {"args", m.args}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encode_instance_answer(long pid, const std::string& display, const std::string& xauthority) {
  nlohmann::json j = {{"pid", pid}, {"display", display}};
  if (!xauthority.empty()) j["xauthority"] = xauthority;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string already_running_text(const std::string& answer) {
  std::string pid, display, xauthority;
  try {
    auto j = nlohmann::json::parse(answer);
    if (j.is_object()) {
      if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) pid = std::to_string(it->get<long>());
      // Shown on a terminal as they stand: control characters escaped.
      if (auto it = j.find("display"); it != j.end() && it->is_string())
        display = escape_control_characters(it->get<std::string>());
      if (auto it = j.find("xauthority"); it != j.end() && it->is_string())
        xauthority = escape_control_characters(it->get<std::string>());
    }
  } catch (...) {
  }
  std::string text = "Brivok Desktop is already running";
  if (!pid.empty()) text += " (pid " + pid + ")";
  if (display.empty()) return text + "; its window was brought forward. This launch ends.";
  text += "; its window is on display " + display;
  if (!xauthority.empty()) text += " (access file " + xauthority + ")";
  return text + " and was brought forward. This launch ends.";
}

std::optional<LaunchMessage> decode_launch_message(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    LaunchMessage m;
    m.cwd = j.at("cwd").get<std::string>();
    m.args = j.at("args").get<std::vector<std::string>>();
    return m;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The per-user folder in the temporary folder, the last resort of runtime_dir.
std::string fallback_dir_name(const std::string& app_id) { return app_id + "-" + std::to_string(::getuid()); }

// Whether `fd` is the file at `path` (and not one removed from there).
bool names_file(int fd, const std::filesystem::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The running instance of this process, released when the process ends
// through exit() (a start that fails ends so) before it released itself.
SingleInstance* g_exit_release = nullptr;
pid_t g_exit_release_pid = 0;

// Not in a forked child that ends with exit(): the files are its parent's.
void release_at_exit() { SingleInstance::release_current(); }

}  // namespace

std::optional<std::filesystem::path> runtime_dir(const std::string& app_id) {
  auto usable = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
  };
  if (auto x = get_env("XDG_RUNTIME_DIR"); x && !x->empty() && (*x)[0] == '/') {
    std::filesystem::path p = *x;
    if (usable(p)) return p;
  }
  // Without the variable (a launch from a shell, cron or sudo without a
  // session) the session's own runtime folder still finds the running
  // instance; the last resort is a fixed per-user folder, the same for every
  // launch whatever its TMPDIR.
  std::filesystem::path session = "/run/user/" + std::to_string(::getuid());
  if (private_dir(session)) return session;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  for (std::filesystem::path base : {std::filesystem::path("/tmp"), ec ? std::filesystem::path("/tmp") : tmp}) {
    std::filesystem::path p = base / fallback_dir_name(app_id);
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) continue;
    if (private_dir(p)) return p;
  }
  return std::nullopt;
}

SingleInstance SingleInstance::acquire(const std::string& app_id, const std::optional<std::filesystem::path>& dir,
                                       const LaunchMessage& msg) {
  SingleInstance si;
  if (!dir) {
    std::fprintf(stderr, "single instance: no usable runtime folder, running without the instance lock\n");
    return si;
  }
  auto lock_path = *dir / (app_id + ".lock");
  si.socket_path_ = *dir / (app_id + ".sock");
  // An instance removes its lock file (and the per-user folder in the
  // temporary folder) when it ends: a lock taken on a file removed meanwhile
  // is taken again on the file now there.
  struct stat st {};
  si.own_dir_ = dir->filename() == fallback_dir_name(app_id) &&
                (private_dir(*dir) || (::lstat(dir->c_str(), &st) != 0 && errno == ENOENT));
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == 9;
    if (si.own_dir_ && ::mkdir(dir->c_str(), 0700) != 0 && errno == EEXIST && !private_dir(*dir)) {
      std::fprintf(stderr, "single instance: %s is not a private folder\n", dir->c_str());
      return si;
    }
    si.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (si.lock_fd_ < 0) {
      if (errno == ENOENT && si.own_dir_ && !last) continue;
      std::fprintf(stderr, "single instance: cannot open %s: %s\n", lock_path.c_str(), std::strerror(errno));
      return si;
    }
    if (::flock(si.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (hand_over(si.socket_path_, msg, si.answer_)) {
        si.role_ = Role::Handed;
        return si;
      }
      // The other instance may be ending: wait a little for its lock.
      bool got = false;
      for (int i = 0; i < 50 && !got; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = ::flock(si.lock_fd_, LOCK_EX | LOCK_NB) == 0;
      }
      if (!got) {
        std::fprintf(stderr, "single instance: the running instance does not answer\n");
        si.role_ = Role::Handed;
        return si;
      }
    }
    if (names_file(si.lock_fd_, lock_path) || last) break;
    ::close(si.lock_fd_);
    si.lock_fd_ = -1;
  }
  si.lock_path_ = lock_path;
  static const bool registered = std::atexit(release_at_exit) == 0;
  if (registered) {
    g_exit_release = &si;
    g_exit_release_pid = ::getpid();
  }
  ::unlink(si.socket_path_.c_str());
  sockaddr_un addr;
  if (!fill_addr(si.socket_path_, addr)) return si;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return si;
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(si.socket_path_.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "single instance: cannot listen on %s: %s\n", si.socket_path_.c_str(), std::strerror(errno));
    ::close(fd);
    return si;
  }
  si.listen_fd_ = fd;
  return si;
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : role_(o.role_),
      lock_fd_(o.lock_fd_),
      listen_fd_(o.listen_fd_),
      own_dir_(o.own_dir_),
      answering_(o.answering_),
      socket_path_(std::move(o.socket_path_)),
      lock_path_(std::move(o.lock_path_)) {
  o.lock_fd_ = o.listen_fd_ = -1;
  o.answering_ = false;
  o.lock_path_.clear();
  if (g_exit_release == &o) g_exit_release = this;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (g_exit_release == this) g_exit_release = nullptr;
  if (listen_fd_ >= 0 || answering_) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    listen_fd_ = -1;
    answering_ = false;
  }
  if (lock_fd_ >= 0) {
    // The lock file goes while it is still locked (a launch that opened it
    // meanwhile takes the lock on the next one), then the folder made for it.
    if (!lock_path_.empty() && names_file(lock_fd_, lock_path_)) {
      ::unlink(lock_path_.c_str());
      if (own_dir_) ::rmdir(lock_path_.parent_path().c_str());
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  lock_path_.clear();
}

void SingleInstance::release_current() {
  if (g_exit_release && ::getpid() == g_exit_release_pid) g_exit_release->release();
}

namespace {

// Accepts one pending launch on `listen_fd` and answers it (accept_one).
std::optional<LaunchMessage> accept_on(int listen_fd, const std::string& answer) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (data.size() < kMaxMessage) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.find('\n') != std::string::npos) break;
  }
  (void)write_all(fd, answer.substr(0, std::min(answer.find('\n'), kMaxAnswer - 1)) + "\n");
  ::close(fd);
  auto nl = data.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return decode_launch_message(data.substr(0, nl));
}

}  // namespace

std::optional<LaunchMessage> SingleInstance::accept_one(const std::string& answer) {
  if (listen_fd_ < 0) return std::nullopt;
  return accept_on(listen_fd_, answer);
}

bool SingleInstance::answer_launches(std::string answer, std::function<void(const LaunchMessage&)> on_launch) {
  if (listen_fd_ < 0) return false;
  const int fd = listen_fd_;
  try {
    std::thread([fd, answer = std::move(answer), on_launch = std::move(on_launch)] {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p.revents & (POLLERR | POLLNVAL)) return;
        if (auto msg = accept_on(fd, answer)) on_launch(*msg);
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  // The thread owns the socket now; release() still removes its file.
  listen_fd_ = -1;
  answering_ = true;
  return true;
}

}  // namespace brivok::platform

#include "platform/fsutil.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <random>
#include <sstream>

namespace brivok::platform {

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return errno_text(ec.value());
  return ec.message();
}

Status write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    off += static_cast<size_t>(n);
  }
  return ok_status();
}

namespace {

// Every temporary name of the program carries this mark, the kind of file and
// the writer: "." NAME ".brivok-" KIND "-" INSTANCE "-" PID "-" N.
constexpr std::string_view kTempMark = ".brivok-";
constexpr const char* kTempKinds[] = {"tmp", "restore", "part"};
// A leftover of another boot or PID namespace cannot be judged by its pid: it
// goes only once nobody has written to it for this long.
constexpr std::time_t kForeignLeftoverAge = 7 * 24 * 3600;

std::string read_small(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

const std::string& temp_instance_token() {
  // The boot and the PID namespace in which pids of this process are told
  // apart; they never change for a running process.
  static const std::string token = [] {
    char ns[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    const std::string boot = read_small("/proc/sys/kernel/random/boot_id");
    if (n <= 0 || boot.empty()) return std::string();  // unknown: no pid is judged
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : boot + "/" + std::string(ns, static_cast<size_t>(n))) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(h & 0xffffffffffffull));
    return std::string(hex);
  }();
  return token;
}

std::string temp_name_of(const std::string& name, const std::string& kind, pid_t pid, unsigned n) {
  const std::string word = kind.starts_with(".") ? kind.substr(1) : kind;
  const std::string token = temp_instance_token().empty() ? std::string("0") : temp_instance_token();
  const std::string suffix =
      std::string(kTempMark) + word + "-" + token + "-" + std::to_string(pid) + "-" + std::to_string(n);
  constexpr size_t kNameMax = 255;
  size_t keep = name.size();
  if (1 + keep + suffix.size() > kNameMax) {
    keep = kNameMax > 1 + suffix.size() ? kNameMax - 1 - suffix.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
  }
  return "." + name.substr(0, keep) + suffix;
}

std::string temp_name_for(const std::string& name, const std::string& kind) {
  static std::atomic<unsigned> counter{0};
  return temp_name_of(name, kind, ::getpid(), counter.fetch_add(1));
}

namespace {

struct TempWriter {
  std::string instance;
  pid_t pid = 0;
};

bool all_digits(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer named by a temporary name of the program; none for any other name.
std::optional<TempWriter> temp_name_writer(const std::string& n) {
  if (n.size() < 2 || n[0] != '.') return std::nullopt;
  const size_t at = n.rfind(kTempMark);
  if (at == std::string::npos || at < 2) return std::nullopt;
  std::string_view rest(n);
  rest.remove_prefix(at + kTempMark.size());
  bool kind_known = false;
  for (const char* kind : kTempKinds) {
    const std::string k = std::string(kind) + "-";
    if (rest.starts_with(k)) {
      rest.remove_prefix(k.size());
      kind_known = true;
      break;
    }
  }
  if (!kind_known) return std::nullopt;
  // INSTANCE-PID-N
  const size_t d1 = rest.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = rest.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const std::string_view instance = rest.substr(0, d1), pid = rest.substr(d1 + 1, d2 - d1 - 1),
                         count = rest.substr(d2 + 1);
  if (instance.empty() || instance.size() > 16 || instance.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  if (!all_digits(pid, 9) || !all_digits(count, 10)) return std::nullopt;
  return TempWriter{std::string(instance), static_cast<pid_t>(std::stol(std::string(pid)))};
}

}  // namespace

void remove_stale_temp_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string& here = temp_instance_token();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto writer = temp_name_writer(it->path().filename().string());
    if (!writer || writer->pid <= 0) continue;
    struct stat st {};
    // Only a plain file of this user: never a link, a folder, or a file
    // another user (or a hard link to one of the user's files) has there.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1)
      continue;
    if (!here.empty() && writer->instance == here) {
      if (writer->pid == ::getpid()) continue;
      if (::kill(writer->pid, 0) == 0 || errno != ESRCH) continue;  // its writer may still run
    } else if (std::time(nullptr) - st.st_mtime < kForeignLeftoverAge) {
      continue;  // another boot or PID namespace: its writer may run there
    }
    ::unlink(it->path().c_str());
  }
}

mode_t final_file_mode(const std::string& name, Privacy privacy, const struct stat* replaced) {
  const bool secret = privacy == Privacy::Private || name.ends_with(".env");
  if (replaced && S_ISREG(replaced->st_mode)) return replaced->st_mode & (secret ? 0700 : 07777);
  return secret ? 0600 : 0644;
}

int create_new_file(const fs::path& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
}

Result<int> create_temp_file(int dirfd, const std::string& temp_name, const std::string& target_name,
                             Privacy privacy) {
  struct stat old {};
  // What stands at the name is replaced: a link there is no file whose bits stay.
  const bool replacing =
      ::fstatat(dirfd, target_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = final_file_mode(fs::path(target_name).filename().string(), privacy, replacing ? &old : nullptr);
  // O_EXCL: a link or anything else already at the name fails the open.
  int fd = ::openat(dirfd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    mode);
  if (fd < 0) {
    const int e = errno;
    Result<int> failed = err(errno_text(e));
    errno = e;
    return failed;
  }
  // The umask may have narrowed it: a replaced file keeps its exact bits
  // (the file is still empty, and never wider than `mode`).
  if (replacing && ::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlinkat(dirfd, temp_name.c_str(), 0);
    Result<int> failed = err(errno_text(e));
    errno = e;
    return failed;
  }
  return fd;
}

Result<StagedFile> StagedFile::write(const fs::path& given, const std::string& bytes, Privacy privacy,
                                     AtLink at_link) {
  fs::path path = given;
  if (at_link == AtLink::Follow) {
    // The file the link leads to (through every link of a chain) is replaced.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      fs::path real = fs::weakly_canonical(path, ec);
      if (ec) return err(error_text(ec));
      path = real;
    }
  }
  fs::path dir = path.parent_path();
  remove_stale_temp_files(dir.empty() ? fs::path(".") : dir);
  fs::path tmp;
  Result<int> fd = err("");
  // A name of that form someone else made answers EEXIST: take the next.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmp_name = temp_name_for(path.filename().string(), ".tmp");
    tmp = dir.empty() ? fs::path(tmp_name) : dir / tmp_name;
    fd = create_temp_file(AT_FDCWD, tmp.string(), path.string(), privacy);
    if (fd.ok() || errno != EEXIST) break;
  }
  if (!fd.ok()) return err(fd.error());
  Status st = write_all(fd.value(), bytes);
  if (st.ok() && ::fsync(fd.value()) != 0) st = err(errno_text(errno));
  if (::close(fd.value()) != 0 && st.ok()) st = err(errno_text(errno));
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return err(st.error());
  }
  return StagedFile(std::move(path), std::move(tmp));
}

Status StagedFile::commit() {
  if (temp_.empty()) return ok_status();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return err(errno_text(errno));
  temp_.clear();
  return ok_status();
}

StagedFile::StagedFile(StagedFile&& o) noexcept : target_(std::move(o.target_)), temp_(std::move(o.temp_)) {
  o.temp_.clear();
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status atomic_write_file(const fs::path& path, const std::string& bytes, Privacy privacy, AtLink at_link) {
  auto staged = StagedFile::write(path, bytes, privacy, at_link);
  if (!staged.ok()) return err(staged.error());
  return staged.value().commit();
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<int> open_regular_file(const fs::path& path, struct stat* st_out) {
  struct stat st {};
  // Looked at before the open: opening a device or FIFO may block or act.
  if (::stat(path.c_str(), &st) != 0) return err(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return err(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(errno_text(errno));
  // The path may have been replaced in between: the open file decides.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool reg = S_ISREG(st.st_mode);
    int e = errno;
    ::close(fd);
    return err(reg ? errno_text(e) : std::string("not a regular file"));
  }
  if (st_out) *st_out = st;
  return fd;
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  auto opened = open_regular_file(path, &st);
  if (!opened.ok()) return err(opened.error());
  const int fd = opened.value();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    ::close(fd);
    return err("file too large (" + std::to_string(size) + " bytes, at most " + std::to_string(max_bytes) + ")");
  }
  std::string out;
  out.reserve(static_cast<size_t>(size));
  // At most the size seen at the open: a file that keeps growing ends too.
  char buf[65536];
  while (out.size() < size) {
    const size_t want = std::min<std::uint64_t>(sizeof buf, size - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_file_tail(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  auto opened = open_regular_file(path, &st);
  if (!opened.ok()) return err(opened.error());
  const int fd = opened.value();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
  std::string out;
  Status rd = ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0 ? err(errno_text(errno)) : ok_status();
  if (rd.ok())
    rd = read_in_pieces(fd, size - from, [&](const char* d, size_t n) {
      out.append(d, n);
      return true;
    });
  ::close(fd);
  if (!rd.ok()) return err(rd.error());
  return out;
}

Result<int> open_own_file(const fs::path& path, OwnOpen how, Privacy privacy) {
  static const std::string kNotRegular = "not a regular file";
  struct stat st {};
  // Looked at before the open: opening a device or FIFO may block or act.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return err(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : kNotRegular);
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (how != OwnOpen::AppendExisting) flags |= O_CREAT;
  if (how != OwnOpen::Truncate) flags |= O_APPEND;
  const mode_t mode = final_file_mode(path.filename().string(), privacy, nullptr);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    const int e = errno;
    // ELOOP: a link at the name; ENXIO: a FIFO without a reader.
    if (e == ELOOP || e == ENXIO) return err(kNotRegular);
    return err(errno_text(e));
  }
  // The name may have been replaced in between: the open file decides.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(kNotRegular);
  }
  if ((how == OwnOpen::Truncate && ::ftruncate(fd, 0) != 0) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return err(errno_text(e));
  }
  return fd;
}

Status append_file(const fs::path& path, const std::string& bytes) {
  auto fd = open_own_file(path, OwnOpen::Append);
  if (!fd.ok()) return err(fd.error());
  Status st = write_all(fd.value(), bytes);
  ::close(fd.value());
  return st;
}


std::string path_text(const fs::path& p) { return sanitize_utf8(p.native()); }

std::string shown_path(const fs::path& p) { return escape_control_characters(p.native()); }

Status create_folders_below_top(const fs::path& folder) {
  std::error_code ec;
  const fs::path whole = fs::absolute(folder, ec);
  if (ec) return err(error_text(ec));
  fs::path at;
  for (const auto& part : whole) {
    if (part.empty()) continue;  // a trailing "/"
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return err(errno_text(ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return err(errno_text(errno));
    char* parent = ::realpath(at.parent_path().c_str(), nullptr);
    const bool at_top = parent && std::string_view(parent) == "/";
    std::free(parent);
    if (at_top) return err("no new folder is made at the top of the file system: " + shown_path(at));
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return err(errno_text(errno));
  }
  return ok_status();
}

bool folder_writable(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Status read_in_pieces(int fd, std::uint64_t limit, const std::function<bool(const char*, size_t)>& sink) {
  constexpr size_t kPiece = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  std::uint64_t left = limit;
  while (left > 0) {
    const size_t want = left < kPiece ? static_cast<size_t>(left) : kPiece;
    ssize_t n = ::read(fd, buf.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno_text(errno));
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
    if (!sink(buf.get(), static_cast<size_t>(n))) break;
  }
  return ok_status();
}

namespace {
using DirId = std::pair<dev_t, ino_t>;

void walk_into(const fs::path& folder, const TreeVisitor& visit, std::set<DirId>& entered) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!entered.insert({st.st_dev, st.st_ino}).second) return;  // a folder link cycle
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    struct stat sub {};
    const bool known = ::stat(p.c_str(), &sub) == 0;
    visit(p, known ? &sub : nullptr);
    if (known && S_ISDIR(sub.st_mode)) walk_into(p, visit, entered);
  }
}
}  // namespace

void walk_tree(const fs::path& folder, const TreeVisitor& visit) {
  std::set<DirId> entered;
  walk_into(folder, visit, entered);
}

}  // namespace brivok::platform

#include "platform/folder_users.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "core/path_check.hpp"
#include "platform/process.hpp"

namespace brivok::platform {

namespace fs = std::filesystem;

namespace {

std::string proc_dir(std::uint32_t pid) { return "/proc/" + std::to_string(pid); }

// A file of /proc read whole with plain system calls: a process that ends
// meanwhile makes the read fail (ESRCH), which must not throw as a stream
// would. What was read before a failure is answered.
std::string read_proc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::uint32_t> all_pids() {
  std::vector<std::uint32_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) || n.size() > 10)
      continue;
    const unsigned long long v = std::stoull(n);
    if (v > 0 && v <= INT_MAX) pids.push_back(static_cast<std::uint32_t>(v));
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> read_link(const std::string& link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string without_deleted(std::string p) {
  const std::string mark = " (deleted)";
  if (p.size() > mark.size() && p.compare(p.size() - mark.size(), mark.size(), mark) == 0) p.resize(p.size() - mark.size());
  return p;
}

struct Place {
  std::string dir;  // where the folder really leads, no trailing "/"
  dev_t dev = 0;
  bool dev_known = false;

  // `p` below the folder, or (with `or_equal`) the folder itself.
  bool holds(const std::string& p, bool or_equal) const {
    if (p == dir) return or_equal;
    if (dir == "/") return !p.empty() && p.front() == '/';
    return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
  }

  // Whether the object a process holds (its device and inode, as /proc
  // gives them) is the one at `p` here; one gone since counts when it lay
  // on the folder's file system.
  bool same_object(const std::string& p, dev_t dev_held, ino_t ino_held) const {
    struct stat here {};
    if (::stat(p.c_str(), &here) == 0) return here.st_dev == dev_held && here.st_ino == ino_held;
    return dev_known && dev_held == dev;
  }
};

// A link of /proc (cwd, fd/N) that leads into the folder; its text.
std::optional<std::string> link_inside(const Place& place, const std::string& link, bool or_equal) {
  auto target = read_link(link);
  if (!target || target->empty() || target->front() != '/') return std::nullopt;  // sockets, pipes, anon inodes
  const std::string p = without_deleted(*target);
  if (!place.holds(p, or_equal)) return std::nullopt;
  struct stat held {};
  if (::stat(link.c_str(), &held) != 0) return std::nullopt;  // closed meanwhile
  if (!place.same_object(p, held.st_dev, held.st_ino)) return std::nullopt;
  return p;
}

std::optional<std::string> open_file_inside(const Place& place, std::uint32_t pid) {
  const std::string fd_dir = proc_dir(pid) + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if ((found = link_inside(place, fd_dir + "/" + e->d_name, false))) break;
  }
  ::closedir(d);
  return found;
}

// A line of /proc/<pid>/maps: address, permissions, offset, device
// (major:minor in hex), inode, path (which may hold blanks).
std::optional<std::string> mapped_file_inside(const Place& place, std::uint32_t pid) {
  std::istringstream in(read_proc(proc_dir(pid) + "/maps"));
  std::string line;
  std::set<std::string> judged;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string addr, perms, offset, dev;
    unsigned long long ino = 0;
    if (!(ls >> addr >> perms >> offset >> dev >> ino) || ino == 0) continue;
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string p = without_deleted(line.substr(slash));
    if (!place.holds(p, false) || !judged.insert(p).second) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(dev.c_str(), "%x:%x", &major, &minor) != 2) continue;
    if (place.same_object(p, makedev(major, minor), static_cast<ino_t>(ino))) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> process_parent(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const std::string text = read_proc(proc_dir(pid) + "/stat");
  // "pid (comm) state ppid ...": the name may hold anything, ")" included.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  unsigned long long ppid = 0;
  if (!(rest >> state >> ppid) || ppid > INT_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

std::vector<std::uint32_t> own_process_tree() {
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (auto pid : all_pids())
    if (auto parent = process_parent(pid)) children[*parent].push_back(pid);
  std::vector<std::uint32_t> tree{static_cast<std::uint32_t>(::getpid())};
  for (size_t i = 0; i < tree.size(); ++i)
    for (auto child : children[tree[i]])
      if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
  std::sort(tree.begin(), tree.end());
  return tree;
}

std::vector<FolderUser> processes_using_folder(const fs::path& dir, const std::vector<std::uint32_t>& except) {
  std::vector<FolderUser> out;
  Place place;
  place.dir = real_location(dir).lexically_normal().string();
  while (place.dir.size() > 1 && place.dir.back() == '/') place.dir.pop_back();
  struct stat st {};
  if (::stat(place.dir.c_str(), &st) == 0) {
    place.dev = st.st_dev;
    place.dev_known = true;
  }
  for (auto pid : all_pids()) {
    if (std::find(except.begin(), except.end(), pid) != except.end()) continue;
    FolderUser u;
    u.pid = pid;
    if (auto p = link_inside(place, proc_dir(pid) + "/cwd", true)) {
      u.hold = FolderUser::Hold::WorkingFolder;
      u.path = *p;
    } else if (auto f = open_file_inside(place, pid)) {
      u.hold = FolderUser::Hold::OpenFile;
      u.path = *f;
    } else if (auto m = mapped_file_inside(place, pid)) {
      u.hold = FolderUser::Hold::MappedFile;
      u.path = *m;
    } else {
      continue;
    }
    u.name = process_comm(pid).value_or("");
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace brivok::platform

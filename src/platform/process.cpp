/*
 * Reads facts about single processes from /proc: whether they live, their user ids, start time,
 * names, arguments, working folder, environment and loopback listening sockets. It can also list
 * every process, send SIGKILL and test whether a loopback port can be bound. Each reader first
 * checks the pid with valid_pid, then reads one /proc file and answers nullopt or false when the
 * process is gone or the file cannot be read, so a process may vanish between two calls.
 * process_listens_on matches the TCP tables against the process's own descriptors by socket inode.
 */
#include "platform/process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brivok::platform {

namespace {

std::string proc_path(std::uint32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Zero is refused, and so is anything above INT_MAX, which would turn negative as a pid_t; kill
// reads a negative pid as a process group.
bool valid_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

// The stream reads to the end instead of trusting a size; a file that cannot be opened or a read
// error gives nullopt, and an empty file gives an empty string.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Only ASCII letters change; other bytes, UTF-8 ones included, stay as they are.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The fields of /proc/<pid>/stat after the "(comm)" field: index 0 is the
// state (field 3).
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  auto text = slurp(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  // The command name inside the parentheses may itself hold spaces or ')', so the last ')' marks
  // its end before the fields are split on whitespace.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  if (fields.empty()) return std::nullopt;
  return fields;
}

std::optional<std::uint64_t> boot_time() {
  auto text = slurp("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // btime is the boot time in seconds since the epoch; a malformed number gives nullopt.
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stoull(line.substr(6));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  auto f = stat_fields(pid);
  if (!f) return false;
  const std::string& state = (*f)[0];
  // Z is a zombie and X or x a dead task: both count as gone even while /proc still lists them.
  return state != "Z" && state != "X" && state != "x";
}

std::optional<ProcessUids> process_uids(std::uint32_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  auto text = slurp(proc_path(pid, "status"));
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0, saved = 0;
    // The Uid line holds the real, effective, saved and filesystem ids; only the first three are
    // read.
    if (!(ids >> real >> effective >> saved)) return std::nullopt;
    return ProcessUids{static_cast<uid_t>(real), static_cast<uid_t>(effective), static_cast<uid_t>(saved)};
  }
  return std::nullopt;
}

bool may_signal_unprivileged(uid_t sender_real, uid_t sender_effective, const ProcessUids& target) {
  // A sender without privilege may signal when its real or effective id equals the target's real
  // or saved id: a sender with real 1000 and effective 0 reaches a target whose real id is 1000.
  for (uid_t sender : {sender_real, sender_effective})
    if (sender == target.real || sender == target.saved) return true;
  return false;
}

bool process_is_own(std::uint32_t pid) {
  auto ids = process_uids(pid);
  return ids && may_signal_unprivileged(::getuid(), ::geteuid(), *ids);
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  auto f = stat_fields(pid);
  // Field 22 (starttime) is index 19 after the state (field 3).
  if (!f || f->size() < 20) return std::nullopt;
  auto btime = boot_time();
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (!btime || ticks <= 0) return std::nullopt;
  try {
    std::uint64_t start_ticks = std::stoull((*f)[19]);
    // starttime counts clock ticks since boot, so 250000 ticks at 100 per second add 2500 seconds
    // to btime; fractions of a second are dropped.
    return *btime + start_ticks / static_cast<std::uint64_t>(ticks);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> process_comm(std::uint32_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  auto text = slurp(proc_path(pid, "comm"));
  if (!text) return std::nullopt;
  // The kernel ends the name with one line feed; the name itself may hold
  // line feeds, at its end as well.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  // The kernel adds " (deleted)" to the link of an executable removed after start; cutting it
  // keeps the base name comparable.
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::optional<std::string> process_cmdline(std::uint32_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  auto text = slurp(proc_path(pid, "cmdline"));
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\0') text->pop_back();
  std::replace(text->begin(), text->end(), '\0', ' ');
  return *text;
}

std::optional<std::vector<std::string>> process_argv(std::uint32_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  auto text = slurp(proc_path(pid, "cmdline"));
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  // Each NUL ends one argument; the loop stops at the size, so the final NUL adds no empty
  // argument, while an empty one inside stays: "a\0\0b\0" gives {"a","","b"}.
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> process_cwd(std::uint32_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(proc_path(pid, "cwd").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> process_environ_value(std::uint32_t pid, const std::string& name) {
  if (!valid_pid(pid) || name.empty()) return std::nullopt;
  auto text = slurp(proc_path(pid, "environ"));
  if (!text) return std::nullopt;
  const std::string key = name + "=";
  for (size_t start = 0; start < text->size();) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    // The key carries its "=", so "PATH" never matches "PATHX=..."; the first matching entry wins.
    if (text->compare(start, key.size(), key) == 0 && end - start >= key.size())
      return text->substr(start + key.size(), end - start - key.size());
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// One word of an address in /proc/net/tcp{,6}: the raw 32 bits as the
// kernel holds them (network byte order in memory), printed as a number.
bool parse_word(const std::string& hex, std::uint32_t& raw) {
  // Exactly 8 hex digits, all of them consumed, make one word.
  if (hex.size() != 8) return false;
  try {
    size_t used = 0;
    raw = static_cast<std::uint32_t>(std::stoul(hex, &used, 16));
    return used == hex.size();
  } catch (...) {
    return false;
  }
}

// Whether the local address of a line ("0100007F" or 32 digits of IPv6)
// is where 127.0.0.1 reaches a listener.
bool reached_from_loopback(const std::string& hex) {
  if (hex.size() == 8) {
    in_addr a{};
    if (!parse_word(hex, a.s_addr)) return false;
    const std::uint32_t host = ntohl(a.s_addr);
    return host == INADDR_ANY || (host >> 24) == 127;
  }
  if (hex.size() != 32) return false;
  in6_addr a{};
  for (int i = 0; i < 4; ++i) {
    std::uint32_t raw = 0;
    if (!parse_word(hex.substr(static_cast<size_t>(i) * 8, 8), raw)) return false;
    // Each word is copied back as its raw 32 bits, so the 16 bytes land in the network order
    // in6_addr expects.
    std::memcpy(a.s6_addr + i * 4, &raw, 4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // An IPv4-mapped 127.x.x.x counts as loopback as well.
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

// The inodes of the listening sockets on `port` in one table of
// /proc/<pid>/net.
void listening_inodes(const std::string& table, std::uint16_t port, std::vector<std::string>& out) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.find(':');
    // The local field is ADDR:PORT with the port in hex, so 0100007F:1F90 is port 8080 on
    // 127.0.0.1.
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: TCP_LISTEN
    unsigned long local_port = 0;
    try {
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (local_port == port && reached_from_loopback(local.substr(0, colon)) && inode != "0") out.push_back(inode);
  }
}

}  // namespace

bool process_listens_on(std::uint32_t pid, std::uint16_t port) {
  if (!valid_pid(pid)) return false;
  std::vector<std::string> inodes;
  // A table that cannot be read, such as tcp6 without IPv6, simply adds no inodes.
  for (const char* table : {"net/tcp", "net/tcp6"})
    if (auto text = slurp(proc_path(pid, table))) listening_inodes(*text, port, inodes);
  if (inodes.empty()) return false;
  const std::string fd_dir = proc_path(pid, "fd");
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return false;
  bool found = false;
  // The tables list every socket in the network namespace, so the inodes found there count only
  // when one of this process's descriptor links reads socket:[INODE].
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char buf[64];
    const ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string target(buf, static_cast<size_t>(n));
    for (const auto& inode : inodes)
      if (target == "socket:[" + inode + "]") found = true;
    if (found) break;
  }
  ::closedir(d);
  return found;
}

bool ProcessEntry::name_contains(const std::string& marker) const {
  return comm.find(marker) != std::string::npos || exe_name.find(marker) != std::string::npos;
}

// nullopt only when /proc itself cannot be opened.
std::optional<std::vector<ProcessEntry>> process_snapshot() {
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<std::uint32_t> pids;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Only names made entirely of digits are processes, so ".", "..", "self" and the like are
    // skipped.
    if (!*n || !std::all_of(n, n + std::char_traits<char>::length(n), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    try {
      unsigned long v = std::stoul(n);
      if (v > 0 && v <= INT_MAX) pids.push_back(static_cast<std::uint32_t>(v));
    } catch (...) {
    }
  }
  ::closedir(d);
  // Sorting gives the snapshot ascending pid order, whatever order the folder returns.
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEntry> out;
  for (auto pid : pids) {
    auto comm = process_comm(pid);
    if (!comm) continue;  // vanished meanwhile
    // comm and the exe name are stored lower-cased, so name_contains matches only a marker given
    // in lower case; an unreadable exe link leaves exe_name empty.
    out.push_back(ProcessEntry{pid, lower(*comm), lower(process_exe_name(pid).value_or(""))});
  }
  return out;
}

KillError kill_process(std::uint32_t pid) {
  if (!valid_pid(pid)) return KillError::Failed;
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) return KillError::None;
  // ESRCH means the process is already gone, which counts as success.
  if (errno == ESRCH) return KillError::None;
  if (errno == EPERM) return KillError::NoPermission;
  return KillError::Failed;
}

bool loopback_port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace brivok::platform

/*
 * Runs the program's own HTTP calls over `http_perform` and `http_stream`: a GET whose body is
 * decoded to text, a caller-shaped request answered as JSON with its status and body, and a
 * download into the downloads folder. A download picks the first free name and streams the body
 * into a temporary file beside it. It then checks the head's status, write errors and the stream's
 * outcome in that order. Finally it moves the file into place without overwriting, trying the next
 * numbered name when one was taken meanwhile.
 */
#include "net/requests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "core/json.hpp"
#include "net/http.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/known_folders.hpp"

namespace brivok::net {

namespace fs = std::filesystem;

namespace {
// Set by the two text requests; `download_file` sends none.
constexpr const char* kUserAgent = "brivok-desktop/1.0";

std::string ascii_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// 30 → 30000. Anything above 2,000,000 s is pinned to 2,000,000,000 ms, which still fits a 32-bit
// `long`.
long secs_to_ms(std::uint64_t s) { return s > 2'000'000 ? 2'000'000'000L : static_cast<long>(s * 1000); }
}  // namespace

Result<std::string> http_get_json(const std::string& url) {
  HttpRequest req(url, limits::kTextAnswer);
  req.user_agent = kUserAgent;
  auto r = http_perform(req);
  if (!r.ok()) {
    // Texts starting with "error decoding response body" failed after the head arrived, so they
    // are reported as read failures.
    if (r.error().rfind("error decoding response body", 0) == 0) return err("read response body failed: " + r.error());
    return err(request_failed_text("GET", url) + r.error());
  }
  // Only 4xx and 5xx are errors; any other status returns its body as text.
  if (r->head.status >= 400 && r->head.status <= 599)
    return err(request_failed_text("GET", url) + status_error_text(r->head.status, url));
  return body_text(*r);
}

Result<std::string> http_proxy_request(const std::string& url, const std::optional<std::string>& method,
                                       const std::optional<std::map<std::string, std::string>>& headers,
                                       const std::optional<std::string>& body,
                                       const std::optional<std::uint64_t>& timeout_secs) {
  const std::string method_text = ascii_upper(method.value_or("GET"));
  ReadLimits bounds = limits::kTextAnswer;
  long t = secs_to_ms(timeout_secs.value_or(30));
  // Zero would mean no time bound, and a request without head and body time bounds is refused, so
  // 1 ms is used instead.
  if (t == 0) t = 1;
  // Each phase gets the whole time-out: with 30 s, the head may take 30 s and the body another 30
  // s.
  bounds.head_ms = bounds.body_ms = t;
  HttpRequest req(url, bounds);
  // Only PUT, POST and DELETE are kept, so "patch" goes out as GET. The error text still names the
  // method as upper-cased.
  req.method = (method_text == "PUT" || method_text == "POST" || method_text == "DELETE") ? method_text : "GET";
  if (headers)
    for (const auto& [k, v] : *headers) req.headers.emplace_back(k, v);
  req.body = body;
  req.user_agent = kUserAgent;
  auto r = http_perform(req);
  if (!r.ok()) {
    // A body that failed after the head is a read failure, not a send failure.
    if (r.error().rfind("error decoding response body", 0) == 0) return err("read response body failed: " + r.error());
    return err(request_failed_text(method_text, url) + r.error());
  }
  json answer = json::object();
  answer["status"] = r->head.status;
  answer["body"] = body_text(*r);
  return to_compact(answer);
}

NameParts download_name_parts(const std::string& filename) {
  NameParts p;
  // Both separators count, and a drive ("C:") is no part of the name.
  std::string last = filename.substr(filename.find_last_of("/\\") == std::string::npos
                                         ? 0
                                         : filename.find_last_of("/\\") + 1);
  // Example: "C:\\x\\report.pdf" → "report.pdf", and "C:a.txt" → "a.txt".
  if (last.size() >= 2 && last[1] == ':' && std::isalpha(static_cast<unsigned char>(last[0]))) last = last.substr(2);
  fs::path name = fs::path(last).filename();
  std::string base = name.string();
  if (base.empty() || base == "." || base == "..") {
    p.base = "download";
    p.stem = "download";
    return p;
  }
  p.base = base;
  std::string stem = name.stem().string();
  // A stem or extension that is not valid UTF-8 is not used in numbered names; `base` is kept as
  // given. For example, "report.tar.gz" gives stem "report.tar" and extension ".gz".
  p.stem = stem.empty() || sanitize_utf8(stem) != stem ? "download" : stem;
  std::string ext = name.extension().string();
  if (!ext.empty() && sanitize_utf8(ext) == ext) p.ext = ext;
  return p;
}

std::string download_candidate(const NameParts& parts, unsigned n) {
  if (n == 0) return parts.base;
  // Example: stem "a", extension ".txt", n 2 → "a (2).txt".
  return parts.stem + " (" + std::to_string(n) + ")" + parts.ext;
}

namespace {

// Moves the finished temporary file to `target` unless something is there
// already (EEXIST); the error is errno.
int move_if_free(const fs::path& tmp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means the flag is unsupported; any other error, EEXIST included, goes back to
  // the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link is created exclusively too.
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st {};
  // When linking fails for another reason, an existing target still counts as taken, and only a
  // free name gets a plain rename.
  if (::lstat(target.c_str(), &st) == 0) return EEXIST;
  return ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<std::string> download_file(const std::string& url, const std::string& filename) {
  auto dir = platform::created_downloads_dir();
  if (!dir.ok()) return err(dir.error());
  NameParts parts = download_name_parts(filename);
  unsigned n = 0;
  auto taken = [&](unsigned k) {
    struct stat st;
    return ::lstat((*dir / download_candidate(parts, k)).c_str(), &st) == 0;
  };
  while (taken(n)) ++n;

  // The body streams into a hidden temporary file beside the target, which
  // takes the target's name only when the whole body has arrived.
  platform::remove_stale_temp_files(*dir);
  const fs::path tmp = *dir / platform::temp_name_for(parts.base, ".part");
  int fd = platform::create_new_file(tmp, 0644);
  if (fd < 0) return err("Failed to write file: " + platform::errno_text(errno));
  // Closes at most once, because `fd` becomes -1, and always removes the temporary file.
  auto drop = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
  };

  HttpRequest req(url, limits::kDownload);
  req.use_proxy = false;
  HttpHead head;
  int write_errno = 0;
  StreamHandlers h;
  h.on_head = [&](const HttpHead& hd) {
    head = hd;  // a redirect's head is followed by the next one
    // Each head empties the file, so it holds only the body that follows the last head.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) write_errno = errno;
  };
  h.on_data = [&](const char* d, size_t len) {
    // Answering false here stops the transfer before anything is written.
    if (head.status < 200 || head.status > 299) return false;  // nothing of an error answer is kept
    size_t off = 0;
    while (off < len) {
      ssize_t w = ::write(fd, d + off, len - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of 0 bytes is reported as ENOSPC.
        write_errno = w < 0 ? errno : ENOSPC;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  };
  bool head_seen = false;
  Status st = http_stream(req, h, &head_seen);
  if (!head_seen) {
    drop();
    return err("Download request failed: " + (st.ok() ? std::string("no response") : st.error()));
  }
  // Checked before `st`, because stopping in `on_data` leaves `st` ok.
  if (head.status < 200 || head.status > 299) {
    drop();
    std::string phrase = reason_phrase(head.status);
    return err("Download failed with status " + std::to_string(head.status) + " " +
               (phrase.empty() ? "<unknown status code>" : phrase));
  }
  // A write failure also stopped the transfer through `on_data`, so it must be caught before `st`,
  // which may still be ok.
  if (write_errno) {
    drop();
    return err("Failed to write file: " + platform::errno_text(write_errno));
  }
  if (!st.ok()) {
    drop();
    return err("Failed to read response body: " + st.error());
  }
  // `close` can report a delayed write error; `fd` is set to -1 before `drop` so it is not closed
  // twice.
  if (::close(fd) != 0) {
    const int e = errno;
    fd = -1;
    drop();
    return err("Failed to write file: " + platform::errno_text(e));
  }
  fd = -1;
  // The name is taken exclusively: a file that appeared meanwhile (another
  // download of the same name) is never overwritten; the next free name is.
  for (;; ++n) {
    fs::path target = *dir / download_candidate(parts, n);
    const int e = move_if_free(tmp, target);
    if (e == EEXIST) continue;
    if (e != 0) {
      drop();
      return err("Failed to write file: " + platform::errno_text(e));
    }
    return platform::path_text(target);
  }
}

}  // namespace brivok::net

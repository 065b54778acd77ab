#include "data/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "core/path_check.hpp"
#include "core/text.hpp"
#include "data/state.hpp"
#include "data/workspace.hpp"
#include "net/http.hpp"
#include "platform/fsutil.hpp"
#include "platform/zip_archive.hpp"

namespace brivok {

using platform::errno_text;

// ---- Timestamps ---------------------------------------------------------------

std::string format_compact_timestamp(std::int64_t secs) {
  if (secs < 0) secs = 0;
  std::int64_t days = secs / 86400, rest = secs % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld_%02lld%02lld%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
  return buf;
}

std::string format_compact_timestamp() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return format_compact_timestamp(static_cast<std::int64_t>(s));
}

// ---- Walk ---------------------------------------------------------------------

void collect_files_recursive(const fs::path& folder, std::vector<fs::path>& list) {
  platform::walk_tree(folder, [&](const fs::path& p, const struct stat*) { list.push_back(p); });
}

// ---- Inclusion rules ----------------------------------------------------------

namespace {

bool matches(const std::string& name, std::string_view x) {
  return name.size() >= x.size() && name.compare(0, x.size(), x) == 0 &&
         (name.size() == x.size() || name[x.size()] == '/');
}

template <size_t N>
bool matches_any(const std::string& name, const std::string_view (&xs)[N]) {
  for (auto x : xs)
    if (matches(name, x)) return true;
  return false;
}

template <size_t N>
bool equals_any(const std::string& name, const std::string_view (&xs)[N]) {
  for (auto x : xs)
    if (name == x) return true;
  return false;
}

constexpr std::string_view kLeftOutPrefixes[] = {
    "logs", "data/llm_debug", "data/delegation_logs", "data/traces", "data/react_traces",
    "data/temp", "data/tool_overflow", "data/selfcheck", "data/brivok_docs", "identity/runtime",
    "node_modules", "Lib", "__pycache__"};
constexpr std::string_view kIncludedFiles[] = {
    ".env", "data/llm_endpoints.json", "data/runtime_state.json", "data/disabled_views.json",
    "data/sub_agent_states.json", "data/proactive_feedback.json", "data/skills.json"};
constexpr std::string_view kLeftOutFiles[] = {"package.json", "package-lock.json", "data/backend.heartbeat"};
constexpr std::string_view kCorePrefixes[] = {"identity", "data/agents", "data/sessions", "data/scheduler",
                                              "data/mcp", "data/telegram", "skills", "mcps"};
constexpr std::string_view kUserdataPrefixes[] = {"data/memory", "data/retrospects", "data/plans",
                                                  "data/docs", "data/reports", "data/research"};
constexpr std::string_view kMediaPrefixes[] = {"data/generated_images", "data/sticker", "data/media",
                                               "data/output", "data/screenshots"};

}  // namespace

bool backup_includes(const std::string& name, bool include_userdata, bool include_media) {
  if (matches_any(name, kLeftOutPrefixes)) return false;
  if (equals_any(name, kIncludedFiles)) return true;
  if (equals_any(name, kLeftOutFiles)) return false;
  if (matches_any(name, kCorePrefixes)) return true;
  if (include_userdata && (name == "data/agent.db" || matches_any(name, kUserdataPrefixes))) return true;
  if (include_media && matches_any(name, kMediaPrefixes)) return true;
  return false;
}

// ---- Local export -------------------------------------------------------------

namespace {

// The path below `base` as an entry name: text with U+FFFD for invalid
// sequences, "/" as separator.
std::optional<std::string> relative_entry_name(const fs::path& base, const fs::path& p) {
  const std::string b = base.native(), s = p.native();
  if (s.size() <= b.size() || s.compare(0, b.size(), b) != 0) return std::nullopt;
  size_t off = b.size();
  while (off < s.size() && s[off] == '/') ++off;
  if (b.empty() || (b.back() != '/' && off == b.size())) return std::nullopt;
  std::string name = sanitize_utf8(s.substr(off));
  for (auto& c : name)
    if (c == '\\') c = '/';
  return name;
}

}  // namespace

Result<json> create_local_backup_zip(const std::string& workspace_id, const std::string& output_dir,
                                     bool include_userdata, bool include_media) {
  auto ws = checked_workspace_dir(workspace_id);
  if (!ws.ok()) return err(ws.error());
  const fs::path workspace = ws.value();
  struct stat st {};
  if (::stat(workspace.c_str(), &st) != 0) return err("Workspace directory not found");
  if (auto made = platform::create_folders_below_top(output_dir); !made.ok())
    return err("create output dir: " + made.error());

  const std::string filename = "brivok-backup-" + workspace_id + "-" + format_compact_timestamp() + ".zip";
  const fs::path target = fs::path(output_dir) / filename;
  platform::ZipWriter zip;
  if (auto c = zip.create(target); !c.ok()) return err("create zip: " + c.error());
  const std::time_t mtime = std::time(nullptr);

  // An output folder inside the workspace holds this archive's temporary
  // file and earlier backups: neither goes into the archive.
  struct stat out_st {};
  const bool out_known = ::stat(output_dir.c_str(), &out_st) == 0;
  auto own_output = [&](const fs::path& p) {
    const std::string n = p.filename().native();
    if (!out_known || (n.rfind("brivok-backup-", 0) != 0 && n.rfind(".brivok-backup-", 0) != 0)) return false;
    struct stat parent {};
    return ::stat(p.parent_path().c_str(), &parent) == 0 && parent.st_dev == out_st.st_dev &&
           parent.st_ino == out_st.st_ino;
  };

  // Files are taken as the walk finds them: nothing per file is kept but
  // what the archive's central directory needs.
  std::uint64_t count = 0;
  platform::walk_tree(workspace, [&](const fs::path& p, const struct stat* wst) {
    if (!wst || !S_ISREG(wst->st_mode)) return;
    auto name = relative_entry_name(workspace, p);
    if (!name || !backup_includes(*name, include_userdata, include_media)) return;
    if (own_output(p)) return;
    auto opened = platform::open_regular_file(p);
    if (!opened.ok()) return;
    const int fd = opened.value();
    struct stat ost {};
    const std::uint64_t size = ::fstat(fd, &ost) == 0 ? static_cast<std::uint64_t>(ost.st_size) : 0;
    // Writer errors on single entries are not fatal. The file is copied in
    // pieces, at most the size it had when the entry started.
    if (zip.start_entry(*name, size, mtime).ok()) {
      bool written = true;
      Status rd = platform::read_in_pieces(fd, size, [&](const char* d, size_t n) {
        written = zip.append(d, n).ok();
        return written;
      });
      (void)zip.end_entry();
      if (rd.ok() && written) ++count;
    }
    ::close(fd);
  });

  json manifest = json::object();
  manifest["created_at"] = format_compact_timestamp();
  manifest["file_count"] = count;
  manifest["format_version"] = 1;
  manifest["include_media"] = include_media;
  manifest["include_userdata"] = include_userdata;
  manifest["workspace_id"] = workspace_id;
  const std::string manifest_text = manifest.dump(2);
  if (zip.start_entry("manifest.json", manifest_text.size(), mtime).ok()) (void)zip.write_data(manifest_text);
  if (auto f = zip.finish(); !f.ok()) return err("finalize zip: " + f.error());

  std::uint64_t size = 0;
  struct stat zst {};
  if (::stat(target.c_str(), &zst) == 0) size = static_cast<std::uint64_t>(zst.st_size);
  json answer = json::object();
  answer["filename"] = filename;
  answer["path"] = platform::path_text(target);
  answer["size_bytes"] = size;
  answer["status"] = "ok";
  return answer;
}

// ---- Local import -------------------------------------------------------------

namespace {

// The components of an entry name that stays inside the workspace; none for
// a name that is absolute, rooted, drive-prefixed, holds ".." or a control
// character (no file name here holds one).
std::optional<std::vector<std::string>> safe_components(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || !is_path_text(name)) return std::nullopt;
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur == "..") return false;
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      cur += c;
    }
  }
  if (!flush()) return std::nullopt;
  if (!parts.empty()) {
    const std::string& first = parts.front();
    const auto c0 = static_cast<unsigned char>(first[0]);
    if (first.size() >= 2 && first[1] == ':' && ((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z')))
      return std::nullopt;  // C:x, C:\x
  }
  return parts;
}

// Creates (or walks) the folders `parts[0..n)` below `base`; a link on the
// way is followed while what it names stays inside `base`. Answers the last
// folder, none when that fails; `*outside` tells a link that leads out.
std::optional<fs::path> make_dirs_inside(const fs::path& base, const std::vector<std::string>& parts, size_t n,
                                         bool* outside = nullptr) {
  if (n == 0) return base;
  auto in = resolve_inside_workspace(base, std::vector<std::string>(parts.begin(), parts.begin() + n), true);
  if (outside) *outside = in->outside;
  if (in->outside || in->error) return std::nullopt;
  fs::path cur = in->root;
  for (const auto& p : in->parts) cur /= p;
  struct stat st {};
  if (::lstat(cur.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(cur.c_str(), 0755) != 0 || ::lstat(cur.c_str(), &st) != 0) return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  return cur;
}

std::string too_large_text(const ImportLimits& l) {
  return "read zip: archive expands to more than " + std::to_string(l.max_total_bytes) + " bytes";
}
std::string too_many_text(const ImportLimits& l) {
  return "read zip: archive holds more than " + std::to_string(l.max_entries) + " entries";
}

// Whether an entry expands absurdly: beyond the ratio limit past the floor.
bool absurd_expansion(const platform::ZipEntryInfo& info, const ImportLimits& l) {
  if (info.declared_size < 0 || static_cast<std::uint64_t>(info.declared_size) <= l.ratio_floor_bytes) return false;
  if (info.compressed_size < 0) return false;
  const auto size = static_cast<std::uint64_t>(info.declared_size);
  const auto packed = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(info.compressed_size));
  return size / packed >= l.max_ratio;
}

// The same for the archive as a whole: many entries below the floor each.
// `packed` is never more than the archive file itself holds.
bool absurd_total(std::uint64_t unpacked, std::uint64_t packed, const ImportLimits& l) {
  return unpacked > l.ratio_floor_bytes && unpacked / std::max<std::uint64_t>(1, packed) >= l.max_ratio;
}

std::string absurd_total_text(std::uint64_t unpacked, std::uint64_t packed) {
  return "read zip: archive expands to " + std::to_string(unpacked) + " bytes from " + std::to_string(packed) +
         ", refused";
}

// Compressed sizes whose sum exceeds the file cannot all be true.
std::string lying_sizes_text(std::uint64_t claimed, std::uint64_t file_size) {
  return "read zip: entries claim " + std::to_string(claimed) + " compressed bytes in an archive of " +
         std::to_string(file_size) + " bytes, refused";
}

std::string absurd_text(const platform::ZipEntryInfo& info) {
  return "zip entry: " + escape_control_characters(info.name) + " expands to " + std::to_string(info.declared_size) +
         " bytes from " + std::to_string(info.compressed_size) + ", refused";
}

struct Space {
  std::uint64_t free = 0;     // what an unprivileged writer may still use
  std::uint64_t reserve = 0;  // what the import leaves: the limit, at most 1/20 of the file system
};

std::optional<Space> space_of(const fs::path& dir, const ImportLimits& l) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
  const auto unit = static_cast<std::uint64_t>(v.f_frsize);
  return Space{static_cast<std::uint64_t>(v.f_bavail) * unit,
               std::min(l.min_free_bytes, static_cast<std::uint64_t>(v.f_blocks) * unit / 20)};
}

std::string no_space_text(const std::string& name, std::uint64_t free) {
  return "write " + escape_control_characters(name) + ": not enough disk space (" + std::to_string(free >> 20) +
         " MiB free)";
}

bool out_of_space(int e) { return e == ENOSPC || e == EDQUOT; }

}  // namespace

Result<json> restore_local_backup(const std::string& workspace_id, const std::string& zip_path,
                                  const ImportLimits& limits) {
  auto ws = checked_workspace_dir(workspace_id);
  if (!ws.ok()) return err(ws.error());
  struct stat zst {};
  if (zip_path.empty() || ::stat(zip_path.c_str(), &zst) != 0) return err("Backup file not found");
  const fs::path workspace = ws.value();
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) return err("create workspace dir: " + platform::error_text(ec));

  // First pass over the central directory: counts, declared sizes and
  // expansion ratios must be sane before anything is written. The claimed
  // compressed sizes can never add up to more than the file itself holds.
  {
    platform::ZipReader r;
    bool not_zip = false;
    if (auto o = r.open(zip_path, &not_zip); !o.ok()) return err((not_zip ? "read zip: " : "open zip: ") + o.error());
    const std::uint64_t file_size = r.file_size();
    std::uint64_t entries = 0, declared = 0, packed = 0;
    for (bool first = true;; first = false) {
      platform::ZipEntryInfo info;
      auto n = r.next(info);
      if (!n.ok()) {
        if (first) return err("read zip: " + n.error());
        break;  // reported by the second pass at its place
      }
      if (!n.value()) break;
      if (++entries > limits.max_entries) return err(too_many_text(limits));
      if (info.declared_size > 0) declared += static_cast<std::uint64_t>(info.declared_size);
      if (declared > limits.max_total_bytes) return err(too_large_text(limits));
      if (!info.is_dir && !info.is_link && absurd_expansion(info, limits)) return err(absurd_text(info));
      if (info.compressed_size > 0) packed += static_cast<std::uint64_t>(info.compressed_size);
      if (packed > file_size) return err(lying_sizes_text(packed, file_size));
    }
    if (absurd_total(declared, std::min(packed, file_size), limits))
      return err(absurd_total_text(declared, std::min(packed, file_size)));
  }

  platform::ZipReader r;
  bool not_zip = false;
  if (auto o = r.open(zip_path, &not_zip); !o.ok()) return err((not_zip ? "read zip: " : "open zip: ") + o.error());
  std::uint64_t restored = 0, total = 0;
  std::vector<std::string> skipped;  // entries below a link that leads out
  std::set<std::string> swept;  // folders cleared of stale temporary files
  for (bool first = true;; first = false) {
    platform::ZipEntryInfo info;
    auto n = r.next(info);
    if (!n.ok()) return err((first ? "read zip: " : "zip entry: ") + n.error());
    if (!n.value()) break;
    if (info.encrypted) {
      auto d = r.read_data([](const char*, size_t) { return true; });
      return err("zip entry: " + (d.ok() ? std::string("encrypted entry") : d.error()));
    }
    if (info.name == "manifest.json") continue;
    if (info.is_link) continue;  // links are never restored
    auto parts = safe_components(info.name);
    if (!parts) continue;
    if (info.is_dir) {
      (void)make_dirs_inside(workspace, *parts, parts->size());
      continue;
    }
    if (parts->empty()) continue;
    if (info.method >= 0 && !platform::zip_method_supported(info.method))
      return err("zip entry: " + platform::zip_method_text(info.method));
    bool outside = false;
    auto parent = make_dirs_inside(workspace, *parts, parts->size() - 1, &outside);
    if (!parent) {
      if (outside) skipped.push_back(sanitize_utf8(info.name));
      continue;
    }
    if (swept.insert(parent->string()).second) platform::remove_stale_temp_files(*parent);
    const fs::path target = *parent / parts->back();
    if (limits.check_free_space && info.declared_size > 0) {
      // Space freed by the file this entry replaces counts.
      std::uint64_t credit = 0;
      struct stat old {};
      if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) credit = static_cast<std::uint64_t>(old.st_size);
      auto sp = space_of(*parent, limits);
      if (sp && sp->free + credit < static_cast<std::uint64_t>(info.declared_size) + sp->reserve)
        return err(no_space_text(info.name, sp->free));
    }
    const fs::path tmp = *parent / platform::temp_name_for(parts->back(), ".restore");
    // With its final mode from the start (a .env holds keys and is private).
    auto made = platform::create_temp_file(AT_FDCWD, tmp.string(), target.string(), platform::Privacy::ByName);
    int fd = made.ok() ? made.value() : -1;
    bool over_limit = false, over_ratio = false, over_declared = false, low_space = false, write_failed = fd < 0;
    int write_errno = fd < 0 ? errno : 0;
    std::uint64_t written = 0, next_space_check = 16ull << 20;
    bool cannot_open = false;
    // An entry recorded as empty is written empty whatever its method: some
    // decoders reject the empty stream of a method (LZMA) that has no data.
    const bool empty_entry = info.method >= 0 && info.declared_size == 0;
    auto sink = [&](const char* p, size_t len) {
          total += len;
          written += len;
          if (total > limits.max_total_bytes) {
            over_limit = true;
            return false;
          }
          // What has been written so far is judged against the bytes
          // actually read from the file, whatever the entries claim.
          if (absurd_total(total, std::min(r.bytes_read(), r.file_size()), limits)) {
            over_ratio = true;
            return false;
          }
          if (info.declared_size >= 0 && written > static_cast<std::uint64_t>(info.declared_size)) {
            over_declared = true;
            return false;
          }
          if (write_failed) return true;  // the data is still read (checksum, limits)
          if (limits.check_free_space && written >= next_space_check) {
            next_space_check = written + (16ull << 20);
            auto sp = space_of(*parent, limits);
            if (sp && sp->free < sp->reserve) {
              low_space = true;
              return false;
            }
          }
          size_t off = 0;
          while (off < len) {
            ssize_t w = ::write(fd, p + off, len - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
              write_failed = true;
              write_errno = w < 0 ? errno : ENOSPC;
              break;
            }
            off += static_cast<size_t>(w);
          }
          // Out of space: stop at once, the import fails below.
          return !(write_failed && out_of_space(write_errno));
        };
    Status d = empty_entry ? ok_status() : r.read_data(sink, &cannot_open);
    if (fd >= 0 && ::close(fd) != 0 && !write_failed) {
      write_failed = true;
      write_errno = errno;
    }
    auto drop_tmp = [&] {
      if (fd >= 0) ::unlink(tmp.c_str());
    };
    if (over_limit) {
      drop_tmp();
      return err(too_large_text(limits));
    }
    if (over_ratio) {
      drop_tmp();
      return err(absurd_total_text(total, std::min(r.bytes_read(), r.file_size())));
    }
    if (over_declared) {
      drop_tmp();
      return err("zip entry: " + escape_control_characters(info.name) + " holds more data than its recorded size");
    }
    if (low_space) {
      drop_tmp();
      auto sp = space_of(*parent, limits);
      return err(no_space_text(info.name, sp ? sp->free : 0));
    }
    if (write_failed && out_of_space(write_errno)) {
      drop_tmp();
      return err("write " + escape_control_characters(info.name) + ": " + errno_text(write_errno));
    }
    if (!d.ok()) {
      drop_tmp();
      if (cannot_open) return err("zip entry: " + d.error());
      continue;
    }
    if (write_failed || ::rename(tmp.c_str(), target.c_str()) != 0) {
      drop_tmp();
      continue;
    }
    ++restored;
  }
  json answer = json::object();
  answer["restored_count"] = restored;
  answer["status"] = "ok";
  if (!skipped.empty()) answer["skipped"] = skipped;
  return answer;
}

// ---- Through the backend ------------------------------------------------------

namespace {

// The backend's answer, or none when the request failed before a status
// arrived. `body_error`: why the body could not be read (it is then empty).
struct BackendAnswer {
  net::HttpResponse response;
  std::optional<std::string> body_error;
};

Result<std::optional<BackendAnswer>> post_to_backend(std::uint16_t port, const std::string& route,
                                                     const json& body) {
  net::HttpRequest req("http://127.0.0.1:" + std::to_string(port) + route, net::limits::kBackupAnswer);
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  req.use_proxy = false;
  req.follow_redirects = false;  // the answer must come from the loopback backend itself
  req.protocols = "http";
  BackendAnswer answer;
  net::StreamHandlers h;
  h.on_head = [&](const net::HttpHead& head) {
    answer.response.head = head;
    answer.response.body.clear();
  };
  h.on_data = [&](const char* d, size_t n) {
    answer.response.body.append(d, n);
    return true;
  };
  bool head_seen = false;
  auto st = net::http_stream(req, h, &head_seen);
  if (!st.ok()) {
    if (st.error().rfind("builder error", 0) == 0) return err("http client error: " + st.error());
    if (!head_seen) return std::optional<BackendAnswer>{};
    answer.response.body.clear();
    answer.body_error = st.error();
  }
  return std::optional<BackendAnswer>(std::move(answer));
}

// Maps a backend answer to the command's answer.
Result<json> backend_answer(const BackendAnswer& a, const char* parse_prefix) {
  const net::HttpResponse& r = a.response;
  const long s = r.head.status;
  if (s < 200 || s > 299) {
    std::string phrase = net::reason_phrase(s);
    return err("Backend returned " + std::to_string(s) + " " + (phrase.empty() ? "<unknown status code>" : phrase) +
               ": " + net::body_text(r));  // an unreadable body counts as empty
  }
  // A success whose body could not be read whole (too long, too slow) has
  // nothing to parse: the reader's error says why.
  if (a.body_error) return err(std::string(parse_prefix) + *a.body_error);
  try {
    return json::parse(r.body);
  } catch (const std::exception& e) {
    return err(std::string(parse_prefix) + e.what());
  }
}

}  // namespace

Result<json> export_workspace_backup(const std::string& workspace_id, const std::string& output_dir,
                                     bool include_userdata, bool include_media, std::uint16_t api_port) {
  json body = json::object();
  body["include_media"] = include_media;
  body["include_userdata"] = include_userdata;
  body["output_dir"] = output_dir;
  auto sent = post_to_backend(api_port, "/api/workspace/export", body);
  if (!sent.ok()) return err(sent.error());
  if (!sent.value()) return create_local_backup_zip(workspace_id, output_dir, include_userdata, include_media);
  return backend_answer(*sent.value(), "parse response: ");
}

Result<json> import_workspace_backup(const std::string& workspace_id, const std::string& zip_path,
                                     std::uint16_t api_port) {
  json body = json::object();
  body["zip_path"] = zip_path;
  auto sent = post_to_backend(api_port, "/api/workspace/import", body);
  if (!sent.ok()) return err(sent.error());
  if (!sent.value()) {
    // Unpacked into the root: under its lock, as the workspace writers write.
    auto root_lock = lock_state_file();
    if (!root_lock.ok()) return err(root_lock.error());
    return restore_local_backup(workspace_id, zip_path);
  }
  return backend_answer(*sent.value(), "parse: ");
}

}  // namespace brivok

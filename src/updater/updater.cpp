/*
 * Finds, fetches and installs program updates: check asks each configured endpoint for a JSON
 * release manifest, validates it strictly and offers an Update when its semantic version is above
 * the current one and it has a build for kPlatformKey. download streams that build into a
 * temporary file, verify checks its minisign signature, and install replaces either the AppImage
 * file or the whole installation folder. install checks no signature itself, so verify is the step
 * between download and install. Every URL has to pass allowed_url: https, or plain http to a
 * loopback host.
 */
#include "updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>

#include "core/strict_json.hpp"
#include "net/http.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/minisign.hpp"

namespace brivok::updater {

// --- versions -------------------------------------------------------------------------------

namespace {

// The empty string is not all digits.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Rejects leading zeros except a lone "0", and more than 19 digits, so std::stoull cannot
// overflow: nineteen nines stay below 2^64 - 1, about 1.8e19.
bool numeric_ok(const std::string& s) { return all_digits(s) && (s.size() == 1 || s[0] != '0') && s.size() <= 19; }

// ASCII letters, digits and hyphens only, and never empty.
bool ident_ok(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
                           std::string::npos;
}

// Empty pieces are kept: "1..2" gives {"1", "", "2"} and "" gives {""}, so callers reject empty
// identifiers through ident_ok or numeric_ok.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t n = s.find(sep, pos);
    out.push_back(s.substr(pos, n == std::string::npos ? std::string::npos : n - pos));
    if (n == std::string::npos) return out;
    pos = n + 1;
  }
}

}  // namespace

// Splits from the right end inward: a leading "v" is dropped, build metadata follows the first
// '+', the pre-release follows the first '-' in what remains, and the rest must be three numbers.
// For example, "v1.2.3-rc.1+b.5" gives build "b.5", pre {"rc", "1"} and core 1, 2, 3; "1.2.3-a-b"
// gives the single pre identifier "a-b", and "1.2.3-01" fails on its leading zero.
Result<Semver> parse_semver(const std::string& text) {
  std::string s = text;
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  Semver v;
  auto plus = s.find('+');
  if (plus != std::string::npos) {
    v.build = s.substr(plus + 1);
    for (const auto& id : split(v.build, '.'))
      if (!ident_ok(id)) return err("invalid version: " + text);
    s.resize(plus);
  }
  auto dash = s.find('-');
  if (dash != std::string::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (const auto& id : v.pre)
      if (!ident_ok(id) || (all_digits(id) && !numeric_ok(id))) return err("invalid version: " + text);
    s.resize(dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return err("invalid version: " + text);
  for (const auto& c : core)
    if (!numeric_ok(c)) return err("invalid version: " + text);
  v.major = std::stoull(core[0]);
  v.minor = std::stoull(core[1]);
  v.patch = std::stoull(core[2]);
  return v;
}

// Build metadata never takes part. Returns -1, 0 or 1; for example 1.0.0-alpha < 1.0.0-alpha.1 <
// 1.0.0-beta < 1.0.0.
int compare(const Semver& a, const Semver& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release itself.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Compares identifiers pairwise over the shared prefix: numbers by value, other identifiers by
  // byte order, and a number always ranks below a word.
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      auto ux = std::stoull(x), uy = std::stoull(y);
      if (ux != uy) return ux < uy ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers rank lower
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // With an equal prefix the longer list ranks higher, so "alpha.1" ranks above "alpha".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// --- release manifest -------------------------------------------------------------------------

namespace {

using sjson::Kind;
using sjson::Node;

// Answers the node's text, or an error naming the key and the found type.
Result<std::string> string_member(const Node& n, const std::string& key) {
  if (n.kind != Kind::String) return err("`" + key + "` must be a string, found " + sjson::type_phrase(n));
  return n.text;
}

// Members of an object node, refusing a key that appears twice.
Result<std::map<std::string, const Node*>> members(const Node& obj, const std::string& where) {
  // The map holds pointers into `obj`, so the document tree must outlive it; the first repeated
  // key fails, with its position.
  if (obj.kind != Kind::Object) return err(where + " must be an object, found " + sjson::type_phrase(obj));
  std::map<std::string, const Node*> out;
  for (size_t i = 0; i < obj.keys.size(); ++i)
    if (!out.emplace(obj.keys[i], &obj.items[i]).second)
      return err("duplicate key `" + obj.keys[i] + "` in " + where + sjson::at(obj.key_ends[i]));
  return out;
}

// Checks only the shape (digits, separators, optional fraction and zone), not field ranges, so a
// month of 13 still matches.
bool rfc3339(const std::string& s) {
  static const std::regex re(R"(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
  return std::regex_match(s, re);
}

}  // namespace

// `version` (a semantic version string) and `platforms` are required; `notes` and `pub_date` may
// be absent or null, and other top-level keys are ignored. Each platform needs string `url` and
// `signature`, the URL passing allowed_url and the signature not empty. The version is kept as
// text.
Result<ReleaseManifest> parse_release_manifest(const std::string& text) {
  auto doc = sjson::parse(text);
  if (!doc.ok()) return err("invalid release manifest: " + doc.error());
  auto top = members(*doc, "the release manifest");
  if (!top.ok()) return err("invalid release manifest: " + top.error());
  ReleaseManifest m;
  // Null when the top-level key is absent.
  auto need = [&](const char* key) -> const Node* {
    auto it = top->find(key);
    return it == top->end() ? nullptr : it->second;
  };
  const Node* version = need("version");
  if (!version) return err("invalid release manifest: missing `version`");
  auto v = string_member(*version, "version");
  if (!v.ok()) return err("invalid release manifest: " + v.error());
  if (!parse_semver(*v).ok()) return err("invalid release manifest: `version` is not a semantic version: " + *v);
  m.version = *v;
  if (const Node* notes = need("notes"); notes && notes->kind != Kind::Null) {
    auto t = string_member(*notes, "notes");
    if (!t.ok()) return err("invalid release manifest: " + t.error());
    m.notes = *t;
  }
  if (const Node* date = need("pub_date"); date && date->kind != Kind::Null) {
    auto t = string_member(*date, "pub_date");
    if (!t.ok()) return err("invalid release manifest: " + t.error());
    if (!rfc3339(*t)) return err("invalid release manifest: `pub_date` is not an RFC 3339 date: " + *t);
    m.pub_date = *t;
  }
  const Node* platforms = need("platforms");
  if (!platforms) return err("invalid release manifest: missing `platforms`");
  auto plats = members(*platforms, "`platforms`");
  if (!plats.ok()) return err("invalid release manifest: " + plats.error());
  for (const auto& [name, node] : *plats) {
    std::string where = "`platforms." + name + "`";
    auto fields = members(*node, where);
    if (!fields.ok()) return err("invalid release manifest: " + fields.error());
    PlatformEntry e;
    // Each of the two keys is required; the conditional expression picks which field receives the
    // text.
    for (const char* key : {"url", "signature"}) {
      auto it = fields->find(key);
      if (it == fields->end()) return err("invalid release manifest: missing `" + std::string(key) + "` in " + where);
      auto t = string_member(*it->second, key);
      if (!t.ok()) return err("invalid release manifest: " + t.error() + " in " + where);
      (std::string(key) == "url" ? e.url : e.signature) = *t;
    }
    if (!allowed_url(e.url)) return err("invalid release manifest: " + where + " has a URL that is not https");
    if (e.signature.empty()) return err("invalid release manifest: empty `signature` in " + where);
    m.platforms.emplace(name, std::move(e));
  }
  return m;
}

// --- settings ---------------------------------------------------------------------------------

namespace {
// A test-only hook that may rewrite every Config built by config_from.
ConfigHook g_test_config_hook = nullptr;
}  // namespace

void set_test_config_hook(ConfigHook hook) { g_test_config_hook = hook; }

// The hook runs after the fields are set, so it can override any of them.
Config config_from(std::vector<std::string> endpoints, std::string public_key, std::string current_version) {
  Config c{std::move(endpoints), std::move(public_key), std::move(current_version)};
  if (g_test_config_hook) g_test_config_hook(c);
  return c;
}

namespace {

std::string lower_ascii(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The host of an http URL (userinfo and port removed), lower-cased.
std::string http_host(const std::string& url) {
  std::string auth = url.substr(7);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') return lower_ascii(auth.substr(0, auth.find(']') + 1));
  return lower_ascii(auth.substr(0, auth.find(':')));
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
         d < 256;
}

bool is_https(const std::string& url) { return lower_ascii(url.substr(0, 8)) == "https://" && url.size() > 8; }

// Transport settings of an updater request: https only, redirects included;
// plain http to the loopback interface (test servers) without redirects.
void secure_transport(net::HttpRequest& req) {
  // Only loopback http reaches the else branch once allowed_url has passed; refusing redirects
  // there keeps a loopback reply from moving the request elsewhere.
  if (is_https(req.url)) {
    req.protocols = "https";
  } else {
    req.protocols = "http";
    req.follow_redirects = false;
  }
}

}  // namespace

// Plain http is accepted only when the host is loopback.
bool allowed_url(const std::string& url) {
  if (is_https(url)) return true;
  return lower_ascii(url.substr(0, 7)) == "http://" && url.size() > 7 && loopback_host(http_host(url));
}

// --- check ------------------------------------------------------------------------------------

namespace {

// A 204 means no update; any other non-2xx status is an error. The manifest's version was already
// validated, so parse_semver on it cannot fail. An equal or older release gives no update, even
// when it lacks this platform.
Result<std::optional<Update>> check_one(const std::string& endpoint, const Semver& current, const Config& cfg) {
  if (!allowed_url(endpoint)) return err("the update endpoint must be an https URL: " + endpoint);
  net::HttpRequest req(endpoint, net::limits::kUpdateManifest);
  secure_transport(req);
  req.headers = {{"Accept", "application/json"}};
  req.connect_timeout_ms = 30000;
  auto got = net::http_perform(req);
  if (!got.ok()) return err("update check failed: " + got.error());
  const long status = got->head.status;
  if (status == 204) return std::optional<Update>{};
  if (status < 200 || status >= 300) return err("update check failed: " + net::status_error_text(status, endpoint));
  auto m = parse_release_manifest(got->body);
  if (!m.ok()) return err(m.error());
  auto remote = parse_semver(m->version);
  if (compare(*remote, current) <= 0) return std::optional<Update>{};
  auto it = m->platforms.find(kPlatformKey);
  if (it == m->platforms.end())
    return err("the release " + m->version + " has no build for the platform " + kPlatformKey);
  Update u{m->version, cfg.current_version, m->notes, m->pub_date, it->second.url, it->second.signature};
  return std::optional<Update>{std::move(u)};
}

}  // namespace

// Endpoints are tried in order, and the first answer that is not an error wins, including "no
// update": if A fails and B answers 204, the result is no update. When all fail, only the last
// error is returned.
Result<std::optional<Update>> check(const Config& cfg) {
  auto current = parse_semver(cfg.current_version);
  if (!current.ok()) return err(current.error());
  if (cfg.endpoints.empty()) return err("no update endpoint is configured");
  std::string last;
  for (const auto& e : cfg.endpoints) {
    auto r = check_one(e, *current, cfg);
    if (r.ok()) return r;
    last = r.error();
  }
  return err(last);
}

// --- download ---------------------------------------------------------------------------------

Result<fs::path> download(const Update& update, const fs::path& dir, const ProgressFn& progress) {
  // Streams into a new file from mkstemp inside `dir` and answers its path; the caller owns that
  // file. On every failure the file is removed. A failure of create_directories surfaces through
  // mkstemp.
  if (!allowed_url(update.url)) return err("the update URL must be https: " + update.url);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string tmpl = (dir / "update-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return err("cannot create the download file: " + platform::errno_text(errno));
  fs::path path = tmpl;
  // After fdopen succeeds the FILE owns the descriptor; only when it fails is the descriptor
  // closed by hand.
  std::unique_ptr<FILE, int (*)(FILE*)> out(::fdopen(fd, "wb"), &std::fclose);
  if (!out) {
    ::close(fd);
    fs::remove(path, ec);
    return err("cannot open the download file: " + platform::errno_text(errno));
  }
  net::HttpRequest req(update.url, net::limits::kUpdateDownload);
  secure_transport(req);
  req.headers = {{"Accept", "application/octet-stream"}};
  req.connect_timeout_ms = 30000;
  long status = 0;
  bool write_failed = false;
  Status st = net::http_stream(
      req, {[&](const net::HttpHead& h) {
              status = h.status;
              if (status < 200 || status >= 300) return;
              // Started is sent only for a 2xx reply, with the length only when Content-Length is
              // all digits and at most 19 of them, so std::stoull cannot overflow.
              DownloadEvent e{DownloadEvent::Kind::Started, std::nullopt, 0};
              if (auto len = net::header_value(h.headers, "Content-Length"); len && all_digits(*len) && len->size() < 20)
                e.content_length = std::stoull(*len);
              if (progress) progress(e);
            },
            [&](const char* p, size_t n) {
              // Returning true keeps reading, so an error body is consumed and discarded.
              if (status < 200 || status >= 300) return true;  // an error page: read and dropped
              if (std::fwrite(p, 1, n, out.get()) != n) {
                write_failed = true;
                return false;
              }
              // Each Progress event carries this chunk's size, not a running total.
              if (progress) progress({DownloadEvent::Kind::Progress, std::nullopt, n});
              return true;
            }});
  // Released before fclose so the deleter does not close the file a second time; the flush in
  // fclose can report a late write error.
  bool closed = std::fclose(out.release()) == 0;
  auto fail = [&](std::string text) -> Result<fs::path> {
    fs::remove(path, ec);
    return err(std::move(text));
  };
  // The write failure is checked first because aborting from the body callback also makes the
  // stream's status fail.
  if (write_failed || !closed) return fail("writing the update failed: " + platform::errno_text(errno));
  if (!st.ok()) return fail("downloading the update failed: " + st.error());
  if (status < 200 || status >= 300) return fail("downloading the update failed: " + net::status_error_text(status, update.url));
  if (progress) progress({DownloadEvent::Kind::Finished, std::nullopt, 0});
  return path;
}

// Refuses when no public key is configured; otherwise both the key and the manifest's signature
// must parse before the file is checked.
Status verify(const fs::path& file, const Update& update, const std::string& public_key) {
  if (public_key.empty())
    return err("updates cannot be verified: no public key is configured for the updater, so nothing is installed");
  auto key = minisign::parse_public_key(public_key);
  if (!key.ok()) return err("the updater's public key is invalid: " + key.error());
  auto sig = minisign::parse_signature(update.signature);
  if (!sig.ok()) return err("the update's signature is invalid: " + sig.error());
  return minisign::verify_file(file, *sig, *key);
}

// --- install ----------------------------------------------------------------------------------

namespace {

Status not_writable(const fs::path& dir) {
  return err("cannot install the update: the folder " + dir.string() +
             " is not writable; install the new version the way this copy was installed");
}

// Creating and renaming entries in a folder needs both write and search permission.
bool writable_dir(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// Extracts a gzip-compressed tar archive under `dest` (existing, empty, a
// path without symbolic links): regular files, folders and symbolic links
// only; entry paths must be relative and stay inside, and nothing is written
// through a link.
Status extract_tar_gz(const fs::path& archive_path, const fs::path& dest) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), &archive_write_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Keeps the entries' times and permissions, and has the library refuse ".." paths and writing
  // through symbolic links.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return err(std::string("the update is not a readable .tar.gz archive: ") + archive_error_string(in.get()));
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    fs::path rel = fs::path(name).lexically_normal();
    // Checked after normalization: "a/../../b" becomes "../b" and is refused.
    if (name.empty() || rel.is_absolute() || (!rel.empty() && *rel.begin() == ".."))
      return err("the update archive holds an unsafe path: " + name);
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return err("the update archive holds an entry that is not a file, folder or link: " + name);
    if (const char* hl = archive_entry_hardlink(entry)) {
      fs::path target = fs::path(hl).lexically_normal();
      if (target.is_absolute() || (!target.empty() && *target.begin() == ".."))
        return err("the update archive holds an unsafe link: " + name);
      // Hard link targets are rewritten under `dest` as well, after the same check as the entry
      // paths.
      archive_entry_copy_hardlink(entry, (dest / target).c_str());
    }
    // Every entry is written at an absolute path under `dest`, not relative to the working folder.
    archive_entry_copy_pathname(entry, (dest / rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return err("extracting the update failed: " + std::string(archive_error_string(out.get())));
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r;
    // Blocks are written at their own offsets, so holes in sparse entries are kept.
    while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
        return err("extracting the update failed: " + std::string(archive_error_string(out.get())));
    if (r != ARCHIVE_EOF) return err("reading the update archive failed: " + std::string(archive_error_string(in.get())));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return err("extracting the update failed: " + std::string(archive_error_string(out.get())));
  }
  // A warning or a fatal error from the reader ends the loop and fails the whole extraction.
  if (rc != ARCHIVE_EOF) return err("reading the update archive failed: " + std::string(archive_error_string(in.get())));
  return ok_status();
}

// Copies the regular files of `from` that `to` lacks into `to` (created with
// the folder's mode), keeping their modes; nothing when `from` is no folder.
Status carry_over(const fs::path& from, const fs::path& to) {
  struct stat from_st{};
  if (::lstat(from.c_str(), &from_st) != 0 || !S_ISDIR(from_st.st_mode)) return ok_status();
  std::error_code ec;
  auto fail = [&](const fs::path& what, const std::string& why) {
    return err("cannot install the update: keeping " + what.string() + " failed: " + why);
  };
  struct stat to_st{};
  if (::lstat(to.c_str(), &to_st) == 0) {
    if (!S_ISDIR(to_st.st_mode)) return ok_status();  // the new tree has a file there: its own
  } else if (::mkdir(to.c_str(), from_st.st_mode & 07777) != 0) {
    return fail(from, platform::errno_text(errno));
  }
  fs::directory_iterator it(from, ec);
  if (ec) return fail(from, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(from, ec.message());
    if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
    const fs::path dest = to / it->path().filename();
    // Any existing entry, even a dangling link, means the new tree already provides that name.
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) continue;  // the new tree's own file
    fs::copy_file(it->path(), dest, fs::copy_options::none, ec);
    if (ec) return fail(it->path(), ec.message());
  }
  return ok_status();
}

// The old folder must exist, and both it and its parent must be writable. The archive is unpacked
// into a hidden stage folder in the parent, so the later swap stays on one file system. The root
// is the stage itself, or its single top folder, whichever holds the program. Folders in `keep`
// get their missing files from the old tree, the root takes the old folder's mode, and renameat2
// exchanges the two paths in one step.
Status install_tree(const fs::path& artifact, const InstallTarget& target) {
  fs::path dir = target.install_dir.lexically_normal();
  // A trailing slash leaves an empty filename after normalization: "/opt/app/" becomes "/opt/app".
  if (dir.has_filename() == false) dir = dir.parent_path();
  fs::path parent = dir.parent_path();
  struct stat dir_st{};
  if (::stat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode))
    return err("cannot install the update: the installation folder " + dir.string() + " is missing");
  if (!writable_dir(dir)) return not_writable(dir);
  if (!writable_dir(parent)) return not_writable(parent);
  // The new tree is unpacked beside the old one (same file system), then swapped in.
  std::string tmpl = (parent / ("." + dir.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return err("cannot install the update: " + platform::errno_text(errno));
  fs::path stage = tmpl;
  std::error_code ec;
  auto cleanup = [&] { fs::remove_all(stage, ec); };
  // The canonical path meets extract_tar_gz's need for a destination without symbolic links.
  Status x = extract_tar_gz(artifact, fs::canonical(stage, ec));
  if (!x.ok()) {
    cleanup();
    return x;
  }
  fs::path root = stage;
  if (!fs::is_regular_file(stage / target.exe_name, ec)) {
    std::vector<fs::path> top;
    for (const auto& e : fs::directory_iterator(stage, ec)) top.push_back(e.path());
    if (top.size() == 1 && fs::is_directory(top[0], ec) && fs::is_regular_file(top[0] / target.exe_name, ec)) {
      root = top[0];
    } else {
      cleanup();
      return err("the update archive does not contain the program " + target.exe_name);
    }
  }
  for (const auto& rel : target.keep) {
    // Entries of `keep` that are empty, absolute or start with ".." are skipped.
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
    if (Status k = carry_over(dir / rel, root / rel); !k.ok()) {
      cleanup();
      return k;
    }
  }
  ::chmod(root.c_str(), dir_st.st_mode & 07777);
  if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    int e = errno;
    cleanup();
    return err("cannot install the update: replacing " + dir.string() + " failed: " + platform::errno_text(e));
  }
  // After the exchange the old tree sits where the new root was, inside the stage, so removing the
  // stage deletes it.
  cleanup();  // the old tree now lies in the stage
  return ok_status();
}

// Copies into a hidden temporary file beside the AppImage, marks it executable (0755) and renames
// it over the old file, so the path names either the old or the new file throughout.
Status install_appimage(const fs::path& artifact, const fs::path& file) {
  fs::path parent = file.parent_path();
  if (!writable_dir(parent)) return not_writable(parent);
  std::string tmpl = (parent / ("." + file.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return err("cannot install the update: " + platform::errno_text(errno));
  ::close(fd);
  std::error_code ec;
  fs::copy_file(artifact, tmpl, fs::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(tmpl.c_str(), 0755) != 0 || ::rename(tmpl.c_str(), file.c_str()) != 0) {
    // The copy's own error comes first; otherwise errno from chmod or rename explains the failure.
    std::string why = ec ? ec.message() : platform::errno_text(errno);
    fs::remove(tmpl, ec);
    return err("cannot install the update: replacing " + file.string() + " failed: " + why);
  }
  return ok_status();
}

}  // namespace

// Chooses by the first four bytes: the ELF header means an AppImage, the gzip signature 0x1f 0x8b
// a tar.gz tree. A file shorter than four bytes is an error.
Status install(const fs::path& artifact, const InstallTarget& target) {
  char magic[4] = {};
  {
    std::ifstream in(artifact, std::ios::binary);
    if (!in.read(magic, 4)) return err("cannot read the downloaded update");
  }
  if (std::memcmp(magic, "\x7f" "ELF", 4) == 0) {
    if (!target.appimage) return err("cannot install the update: it is an AppImage but this copy is not one");
    return install_appimage(artifact, *target.appimage);
  }
  if (static_cast<unsigned char>(magic[0]) == 0x1f && static_cast<unsigned char>(magic[1]) == 0x8b)
    return install_tree(artifact, target);
  return err("cannot install the update: the file is neither a .tar.gz archive nor an AppImage");
}

// The installation folder is the executable's own folder, with "bin" carried over; an AppImage
// target is set only when APPIMAGE holds a non-empty absolute path.
Result<InstallTarget> current_target() {
  auto exe = platform::executable_path();
  if (!exe) return err("cannot install the update: the program's own path is unknown");
  InstallTarget t{exe->parent_path(), exe->filename().string(), std::nullopt, {"bin"}};
  if (auto a = platform::get_env("APPIMAGE"); a && !a->empty() && fs::path(*a).is_absolute()) t.appimage = fs::path(*a);
  return t;
}

}  // namespace brivok::updater

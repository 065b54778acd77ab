/*
 * Finds the installed platform package's version and lists the versions a package index publishes.
 * brivok_version prefers a bundled version text beside the shipped server and falls back to asking
 * the shipped interpreter to import the package. fetch_pypi_versions asks each URL from
 * pypi_version_urls in turn and uses the first one that neither fails to connect nor answers 4xx
 * or 5xx. It reads the key names of that answer's "releases" object, and sort_release_names drops
 * dev and alpha builds and puts the rest newest first by version_order_key.
 */
#include "python/versions.hpp"

#include <algorithm>
#include <climits>

#include "data/records.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "platform/fsutil.hpp"
#include "python/index_settings.hpp"
#include "python/process.hpp"
#include "python/runtime.hpp"

namespace brivok::python {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

Result<std::string> brivok_version(const std::string& venv_dir) {
  // A non-empty bundled version text wins; a missing, unreadable or blank file falls through to
  // asking the interpreter.
  fs::path version_file = resolve_shipped_server_dir() / "_internal" / "brivok" / "_bundled_version.txt";
  if (entry_exists(version_file)) {
    if (auto text = platform::read_file(version_file); text.ok()) {
      std::string v = trim_unicode(sanitize_utf8(*text));
      if (!v.empty()) return v;
    }
  }
  auto choice = build_shipped_pythonpath(venv_dir);
  if (!choice.ok()) return err(choice.error());
  // A package without __version__ prints an empty line, so a successful run can still give an
  // empty string.
  auto run = run_captured(ChildCommand{choice->interpreter,
                                       {"-c", "import brivok; print(getattr(brivok,'__version__',''))"},
                                       utf8_child_env(choice->pythonpath)});
  if (!run.ok()) return err("get brivok version failed: " + run.error());
  if (run->success()) return trim_unicode(sanitize_utf8(run->out));
  // A non-zero exit reports its status together with both captured streams.
  return err("python failed: " + exit_status_text(run->wait_status) + "\nstdout:\n" +
             sanitize_utf8(run->out) + "\nstderr:\n" + sanitize_utf8(run->err));
}

std::vector<std::string> pypi_version_urls(const std::string& package, const std::optional<std::string>& index_url) {
  std::vector<std::string> urls;
  if (index_url) {
    std::string base = *index_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    while (ends_with(base, "/simple")) base.resize(base.size() - 7);
    while (ends_with(base, "/simple/")) base.resize(base.size() - 8);
    urls.push_back(pypi_json_url(base, package));
  }
  // The mirror and then the public index are added unless a URL already listed contains that
  // base's host; a base whose host is empty is always added.
  auto add_unless_present = [&](const std::string& base) {
    std::string host = url_host(base);
    for (const auto& u : urls)
      if (!host.empty() && u.find(host) != std::string::npos) return;
    urls.push_back(pypi_json_url(base, package));
  };
  add_unless_present(pypi_mirror_base());
  add_unless_present(pypi_public_base());
  return urls;
}

// Each dot-separated piece counts as the number in its leading digits, so "1.10rc1.2" gives {1,
// 10, 2}; a piece without leading digits, or one too large for int64, counts 0.
std::vector<std::int64_t> version_order_key(const std::string& name) {
  std::vector<std::int64_t> key;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string piece = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::int64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') {
      int d = piece[i] - '0';
      // The check comes before the multiply, so v*10+d never passes INT64_MAX; once it trips, the
      // remaining digits are still skipped.
      if (v > (INT64_MAX - d) / 10) overflow = true;
      else v = v * 10 + d;
      ++i;
    }
    key.push_back(overflow ? 0 : v);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return key;
}

std::vector<std::string> sort_release_names(std::vector<std::string> names) {
  // The plain sort fixes the order among equal keys, which the stable sort below keeps: "1.0" and
  // "1.0rc1" both give {1, 0}, so "1.0" stays first.
  std::sort(names.begin(), names.end());
  std::vector<std::string> kept;
  for (auto& n : names) {
    std::string l = n;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The match ignores case and position, so any name containing "dev" or "alpha" anywhere is
    // dropped.
    if (l.find("dev") != std::string::npos || l.find("alpha") != std::string::npos) continue;
    kept.push_back(std::move(n));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    return version_order_key(a) > version_order_key(b);  // lexicographic; a longer key is greater
  });
  return kept;
}

Result<std::string> fetch_pypi_versions(const std::string& package, const std::optional<std::string>& index_url) {
  std::optional<net::HttpResponse> answer;
  std::string last_error;
  // Each failure replaces last_error, so when every URL fails the error names the last one tried.
  for (const auto& url : pypi_version_urls(package, index_url)) {
    net::HttpRequest req(url, net::limits::kPackageIndex);
    req.user_agent = "brivok-setup-center";
    auto r = net::http_perform(req);
    if (!r.ok()) {
      last_error = "fetch PyPI versions failed (" + escape_control_characters(url) + "): " + r.error();
      continue;
    }
    // Only 4xx and 5xx statuses move on to the next URL; any other status, 3xx included, has its
    // body parsed.
    if (r->head.status >= 400 && r->head.status <= 599) {
      last_error = "fetch PyPI versions failed (" + escape_control_characters(url) +
                   "): " + net::status_error_text(r->head.status, url);
      continue;
    }
    answer = std::move(*r);
    break;
  }
  if (!answer) return err(last_error);
  json doc;
  try {
    doc = json::parse(answer->body);
  } catch (const std::exception& e) {
    return err(std::string("parse PyPI JSON failed: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("releases") || !doc["releases"].is_object())
    return err("unexpected PyPI JSON format: missing 'releases'");
  std::vector<std::string> names;
  // Only the release names are kept; what each release lists is not read.
  for (auto it = doc["releases"].begin(); it != doc["releases"].end(); ++it) names.push_back(it.key());
  json arr = json::array();
  for (auto& n : sort_release_names(std::move(names))) arr.push_back(n);
  // If serialising throws, the answer is an empty JSON array instead of an error.
  try {
    return to_compact(arr);
  } catch (...) {
    return std::string("[]");
  }
}

}  // namespace brivok::python

/*
 * Reads the package-index bases from two environment variables, each with a built-in fallback, and
 * builds pip's index URL, a package's JSON metadata URL and a URL's host from them.
 */
#include "python/index_settings.hpp"

#include "platform/env.hpp"

namespace brivok::python {

namespace {
std::string setting(const char* name, const char* fallback) {
  auto v = platform::get_env(name);
  // An unset and an empty variable both take the fallback; trailing slashes are stripped, so
  // appending "/pypi/..." never doubles a slash.
  std::string s = (v && !v->empty()) ? *v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string pypi_mirror_base() { return setting("BRIVOK_PYPI_MIRROR", "https://mirrors.aliyun.com"); }
std::string pypi_public_base() { return setting("BRIVOK_PYPI_URL", "https://pypi.org"); }
std::string default_pip_index() { return pypi_mirror_base() + "/pypi/simple/"; }

std::string pypi_json_url(const std::string& base, const std::string& package) {
  return base + "/pypi/" + package + "/json";
}

std::string url_host(const std::string& url) {
  auto p = url.find("//");
  if (p == std::string::npos) return "";
  std::string rest = url.substr(p + 2);
  rest = rest.substr(0, rest.find('/'));
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}

}  // namespace brivok::python

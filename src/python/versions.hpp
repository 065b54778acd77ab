// The installed version of the platform package and the versions the
// package index publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivok::python {

Result<std::string> brivok_version(const std::string& venv_dir);

// The JSON URLs asked in turn for `package`.
std::vector<std::string> pypi_version_urls(const std::string& package, const std::optional<std::string>& index_url);
// Release names without dev/alpha builds, newest first.
std::vector<std::string> sort_release_names(std::vector<std::string> names);
std::vector<std::int64_t> version_order_key(const std::string& name);

Result<std::string> fetch_pypi_versions(const std::string& package, const std::optional<std::string>& index_url);

}  // namespace brivok::python

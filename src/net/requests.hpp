// The page's general HTTP commands: a GET of a text document, a request
// answered as {"status","body"}, and a download into the Downloads folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace brivok::net {

Result<std::string> http_get_json(const std::string& url);

Result<std::string> http_proxy_request(const std::string& url, const std::optional<std::string>& method,
                                       const std::optional<std::map<std::string, std::string>>& headers,
                                       const std::optional<std::string>& body,
                                       const std::optional<std::uint64_t>& timeout_secs);

// The file name parts of `filename`: base name, stem and extension.
struct NameParts {
  std::string base, stem, ext;
};
NameParts download_name_parts(const std::string& filename);
// Candidate n: 0 is the base name, n > 0 is "stem (n)ext".
std::string download_candidate(const NameParts& parts, unsigned n);

Result<std::string> download_file(const std::string& url, const std::string& filename);

}  // namespace brivok::net

// A local file as a data URL ("data:{mime};base64,{bytes}").
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace brivok {

inline constexpr std::uint64_t kDataUrlMaxBytes = 64ull * 1024 * 1024;

// The MIME type chosen by the lower-cased extension of the last path
// component; "application/octet-stream" for others or none.
std::string data_url_mime(const std::string& path);

// Errors: "File not found: {path}", "Failed to read {path}: {error}", and
// "File too large: {path} ({size} bytes, the limit is 64 MiB)".
Result<std::string> read_file_as_data_url(const std::string& path, std::uint64_t max_bytes = kDataUrlMaxBytes);

}  // namespace brivok

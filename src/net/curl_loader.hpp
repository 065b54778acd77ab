// libcurl is opened on first use (net/curl_loader.cpp); callers use its
// usual functions from <curl/curl.h>.
#pragma once

namespace brivok::net {

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

/// True once the library has been opened in this process.
bool curl_library_loaded();

}  // namespace brivok::net

// Script hashes in the source form of a Content-Security-Policy.
// Depends only on libsodium, so the build-time asset generator shares it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brivok::csp {

// Every CR LF pair turned into a single LF.
std::string normalize_newlines(std::string_view bytes);
// Standard base64 (RFC 4648) with padding, no line breaks.
std::string base64(std::string_view bytes);
// "'sha256-<base64 of SHA-256 over the LF-normalized bytes>'" (53 characters).
std::string script_hash(std::string_view bytes);
// The text of every inline <script> element of an HTML page (a script
// element without a src attribute), in document order.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace brivok::csp

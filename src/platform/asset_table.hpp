// The interface's files embedded in the program, Brotli-compressed and keyed
// by path, with the script hashes the security policy lists; and how a
// request for the program's own origin is answered from them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brivok::assets {

class AssetTable {
 public:
  // `path` has a leading "/" and forward slashes; `stored` is one Brotli
  // stream and must outlive the table (static data).
  void add_file(std::string path, std::string_view stored);
  void add_script_hash(std::string hash);
  void add_page_hash(std::string page, std::string hash);

  // The plain bytes of a file; none when the key is absent or the stream
  // cannot be decoded.
  std::optional<std::string> get(std::string_view key) const;
  // The script hashes of every script file, then the page's own.
  std::vector<std::string> csp_hashes(std::string_view page) const;
  size_t size() const { return files_.size(); }
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }

 private:
  std::unordered_map<std::string, std::string_view> files_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// Decompresses one Brotli stream (4096-byte steps); none when damaged.
std::optional<std::string> brotli_decode(std::string_view stored);
// Compresses into one Brotli stream (for the generator and tests).
std::string brotli_encode(std::string_view plain, int quality = 9);

struct AssetResponse {
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // set for HTML answers
  std::string file;                // the key of the file that answered
};

// Answers a request path of the program's own origin: one trailing "/"
// removed, percent-decoded, "" -> "index.html", then the path, path.html,
// path/index.html, index.html. `policy` gives the security-policy directives
// in order (name, sources); script-src receives the page's hashes.
std::optional<AssetResponse> serve(const AssetTable& table, std::string_view request_path,
                                   const std::vector<std::pair<std::string, std::vector<std::string>>>& policy);

// The policy text with `hashes` appended to script-src ('self' added when
// missing), directives joined by "; ".
std::string build_policy(const std::vector<std::pair<std::string, std::vector<std::string>>>& policy,
                         const std::vector<std::string>& hashes);

// Content type: from a recognisable file signature in `bytes`, else from
// the extension of `request_path`.
std::string content_type(std::string_view bytes, std::string_view request_path);

// Percent-decoding; none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);

// The asset protocol's local-file path from a request path: percent-decoded;
// refused with the path door's reason (path_text_refusal) when it holds a
// NUL or another control character, and with "cannot traverse directory,
// rewrite the path without the use of `../`" when a component is "..".
struct LocalPath {
  std::string path;
  std::string error;
};
LocalPath local_asset_path(std::string_view request_path);

}  // namespace brivok::assets

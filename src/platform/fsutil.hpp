// Small file helpers shared by every configuration writer.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace brivok::platform {

namespace fs = std::filesystem;

// Replaces `path` atomically: writes a temporary file in the same folder,
// flushes it and renames it over the target. A crash never leaves half a
// file. A replaced file keeps its permission bits. The error is the system's
// message.
Status atomic_write_file(const fs::path& path, const std::string& bytes);
// The hidden temporary name "." + `name` + `kind` + "-PID-N" for a file beside
// `name`, `kind` being ".tmp", ".restore" or ".part"; `name` is cut (at a
// character boundary) so that the whole stays within the 255-byte name limit.
std::string temp_name_for(const std::string& name, const std::string& kind);
// Removes temporary files of that naming left in `dir` by processes that no
// longer run. Files of live processes (this one included) stay.
void remove_stale_temp_files(const fs::path& dir);
// Reads a whole file. The error is the system's message.
Result<std::string> read_file(const fs::path& path);
// Writes all bytes to a file descriptor (retrying short writes and EINTR).
Status write_all(int fd, const std::string& bytes);
// Appends to a file, creating it when missing.
Status append_file(const fs::path& path, const std::string& bytes);
// Message text of an errno value / error_code, in the style used in error texts.
std::string errno_text(int err);
std::string error_text(const std::error_code& ec);
// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const fs::path& p);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitize_utf8(const std::string& s);

}  // namespace brivok::platform

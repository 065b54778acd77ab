// Small file helpers shared by every configuration writer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "core/text.hpp"

namespace brivok::platform {

namespace fs = std::filesystem;

// Who may read a file the program writes. `ByName`: a file named ".env" or
// ending in ".env" holds keys and is private, any other is plain. `Private`:
// the file can hold secrets whatever its name.
enum class Privacy { ByName, Private };
// What becomes of a symbolic link standing at the file's name: `Replace`
// puts the file in its place; `Follow` writes to the file it leads to (the
// user's link stays).
enum class AtLink { Replace, Follow };
// The mode a file for `name` gets: a private one 0600, a plain one 0644. A
// file that replaces the regular file `replaced` keeps its permission bits,
// a private one without the group and other bits.
mode_t final_file_mode(const std::string& name, Privacy privacy, const struct stat* replaced);
// Creates the temporary file `temp_name` in the folder `dirfd` (AT_FDCWD:
// relative to the working folder, or an absolute name) for the file
// `target_name` there, with its final mode from the start: exclusively and
// never through a link, so nothing that stands at that name is opened or
// written. The caller writes, closes and renames it. The error is the
// system's message, and errno holds its cause.
Result<int> create_temp_file(int dirfd, const std::string& temp_name, const std::string& target_name,
                             Privacy privacy);
// Creates a new file for writing, exclusively, never through a link and
// without blocking (anything at that name, a link, FIFO or device included,
// answers EEXIST). Answers the descriptor, or -1 with errno set, as open().
int create_new_file(const fs::path& path, mode_t mode);
// Replaces `path` atomically: writes a temporary file in the same folder,
// with its final mode from the start (final_file_mode), flushes it and
// renames it over the target. A crash never leaves half a file. The error is
// the system's message.
Status atomic_write_file(const fs::path& path, const std::string& bytes, Privacy privacy = Privacy::ByName,
                         AtLink at_link = AtLink::Replace);
// atomic_write_file in its two steps, for a caller that puts several files
// in place together: write() makes the temporary file with the whole new
// content, flushed (where a full disk or a read-only place shows), and
// commit() renames it over the target. A staged file dropped uncommitted
// takes its temporary file with it.
class StagedFile {
 public:
  static Result<StagedFile> write(const fs::path& path, const std::string& bytes, Privacy privacy = Privacy::ByName,
                                  AtLink at_link = AtLink::Replace);
  // The file commit() replaces: `path`, or with AtLink::Follow the file a
  // link standing there leads to.
  const fs::path& target() const { return target_; }
  // The temporary file holding the new content (empty once committed).
  const fs::path& temp() const { return temp_; }
  Status commit();
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

 private:
  StagedFile(fs::path target, fs::path temp) : target_(std::move(target)), temp_(std::move(temp)) {}
  fs::path target_, temp_;  // temp_ empty once committed
};
// The hidden temporary name for a file beside `name`, made by this process:
// "." + `name` + ".brivok-" + kind + "-" + instance + "-PID-N", `kind` being
// ".tmp", ".restore" or ".part" (written without its dot), the instance
// telling this boot and PID namespace from others (temp_instance_token).
// `name` is cut (at a character boundary) so that the whole stays within the
// 255-byte name limit.
std::string temp_name_for(const std::string& name, const std::string& kind);
// The same name as the writer `pid` of this instance gives its `n`th file.
std::string temp_name_of(const std::string& name, const std::string& kind, pid_t pid, unsigned n);
// Hex digits naming this boot and PID namespace; empty when the system does
// not tell them (then no leftover is judged by its pid).
const std::string& temp_instance_token();
// Removes temporary files of that naming that the program's writers left in
// `dir`: plain files of this user (one link only) whose writer, of this boot
// and PID namespace, no longer runs, or, made by another instance, that
// nobody has written to for 7 days. Files of live writers (this process
// included) and every other name stay.
void remove_stale_temp_files(const fs::path& dir);
// Bound of read_file: every file read whole is small by nature.
inline constexpr std::uint64_t kReadFileMax = 64ull << 20;
// Reads a whole regular file (links followed), at most the size it has when
// opened, through open_regular_file: a FIFO, device or folder answers an
// error at once; a file larger than `max_bytes` answers "file too large".
// Otherwise the error is the system's message.
Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes = kReadFileMax);
// The last `max_bytes` of a regular file, of the size it has when opened
// (a file that keeps growing is read no further); as read_file otherwise.
Result<std::string> read_file_tail(const fs::path& path, std::uint64_t max_bytes);
// Opens `path` for reading without ever blocking: anything but a regular
// file (links followed) is refused with "not a regular file" (a folder with
// the system's EISDIR text) before it is opened. `st` receives its status.
// The caller closes the descriptor.
Result<int> open_regular_file(const fs::path& path, struct stat* st = nullptr);
// True when a name read from a file (an archive's entry) holds a NUL byte:
// no system call may see it (the name would be cut there). Paths from the
// page pass the argument door instead (core/path_check.hpp).
bool has_nul(std::string_view text);
// Writes all bytes to a file descriptor (retrying short writes and EINTR).
Status write_all(int fd, const std::string& bytes);
// How open_own_file opens the program's own file.
enum class OwnOpen {
  Append,          // appends, creating the file when missing
  AppendExisting,  // appends to a file that is there; never creates one
  Truncate,        // empties the file (creating it when missing)
};
// Opens a file the program names itself (a log) for writing. Nothing but a
// regular file at that name is ever opened: a link standing at the name is
// not followed, a FIFO or device is refused without blocking, all with "not
// a regular file" (a folder with the system's EISDIR text). New files that
// must not meet anything at their name (partial downloads) take
// create_new_file instead. A file it creates gets its
// final mode (final_file_mode) from the start. The answered descriptor is
// blocking and close-on-exec; the caller closes it. Otherwise the error is the
// system's message.
Result<int> open_own_file(const fs::path& path, OwnOpen how, Privacy privacy = Privacy::ByName);
// Appends to the program's own file through open_own_file, creating it when
// missing.
Status append_file(const fs::path& path, const std::string& bytes);
// Message text of an errno value / error_code, in the style used in error texts.
std::string errno_text(int err);
std::string error_text(const std::error_code& ec);
// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const fs::path& p);
// Creates the folder `folder` with its missing parents, as
// std::filesystem::create_directories does, but never a new folder directly
// in the root folder "/" (links of its parent followed): the top of the file
// system is the administrator's, not a place an export makes. The error is
// the system's message, or that refusal naming the folder.
Status create_folders_below_top(const fs::path& folder);
// A path inside an error text: its bytes as escape_control_characters shows
// them, so that a name a caller chose never reorders or breaks the text
// around it.
std::string shown_path(const fs::path& p);
// Whether this process may create entries in the folder: the kernel's answer
// for the effective user (a read-only mount refuses root too).
bool folder_writable(const fs::path& folder);

// Reads an open file in bounded pieces (1 MiB) and hands each to `sink`
// until the end, at most `limit` bytes; the sink answers false to stop.
// The error is the system's message of a failed read.
Status read_in_pieces(int fd, std::uint64_t limit, const std::function<bool(const char*, size_t)>& sink);

// Walks the tree below `folder` depth first with links followed: `visit`
// sees every entry with the status of what it names (null when that cannot
// be read, e.g. a dangling link), a folder before its contents. Each folder
// is entered once, so folder link cycles end. Nothing happens when `folder`
// is not a readable folder.
using TreeVisitor = std::function<void(const fs::path& path, const struct stat* st)>;
void walk_tree(const fs::path& folder, const TreeVisitor& visit);

}  // namespace brivok::platform

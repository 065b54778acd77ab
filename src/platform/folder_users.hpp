// Which processes work inside a folder: their working folder lies in it, or
// they hold a file below it open or mapped (what /proc tells of each).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brivok::platform {

// The parent of a process (/proc/<pid>/stat field 4); none when unreadable.
std::optional<std::uint32_t> process_parent(std::uint32_t pid);

// This process and every process it started, and they started in turn, that
// still runs (found by their parents; a child whose parent ended is no
// longer counted).
std::vector<std::uint32_t> own_process_tree();

struct FolderUser {
  enum class Hold { WorkingFolder, OpenFile, MappedFile };
  std::uint32_t pid = 0;
  std::string name;  // its name, whole (process_comm)
  Hold hold = Hold::WorkingFolder;
  std::string path;  // the first place it holds inside the folder
};

// The processes, other than those in `except`, whose working folder is `dir`
// or lies below it, or that have a file or folder below `dir` open or mapped
// (the folder itself open does not count: a waiter for its lock holds it).
// `dir` is taken where it really leads. A path /proc shows is counted only
// when it names the same file here (a process of another mount namespace
// may show a path that here leads elsewhere), or, gone since, lay on the
// folder's file system. Processes this one may not inspect (another user's,
// without privilege) are not seen. In ascending pid order.
std::vector<FolderUser> processes_using_folder(const std::filesystem::path& dir,
                                               const std::vector<std::uint32_t>& except);

}  // namespace brivok::platform

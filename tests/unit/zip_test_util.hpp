// Reading archives back and writing hand-made ones (odd names, links) with
// libarchive, for the backup and diagnostic bundle tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brivok::test {

struct ZipItem {
  std::string name;
  std::string data;
  enum Kind { File, Dir, Symlink } kind = File;
  std::string link_target{};  // Symlink
};

// The entries in archive order; throws when the file is not a readable ZIP.
std::vector<ZipItem> read_zip(const std::filesystem::path& path);
// The entry names in archive order.
std::vector<std::string> zip_names(const std::filesystem::path& path);
void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items);

}  // namespace brivok::test

/*
 * Upgrades state.json at launch by its configVersion. migrate_state_file takes the root's folder
 * lock when it can and calls migrate_state_json. That reads the file, checks UTF-8 and parses it,
 * then writes it back whole through rewrite only when the key is missing or holds an unsigned 0.
 */
#include "data/state_migration.hpp"

#include <cstdio>
#include <optional>

#include "data/paths.hpp"
#include "core/strict_json.hpp"
#include "platform/folder_lock.hpp"
#include "platform/fsutil.hpp"

namespace brivok {

namespace fs = std::filesystem;

namespace {

// Writes the document with an indent of two and replaces the file atomically; a serialization
// error is returned, not thrown.
Status rewrite(const fs::path& state_path, const nlohmann::json& doc) {
  std::string bytes;
  try {
    bytes = doc.dump(2);  // keys sorted at every level, no final line break
  } catch (const std::exception& e) {
    return err(std::string("serialize state.json failed: ") + e.what());
  }
  auto st = platform::atomic_write_file(state_path, bytes);
  if (!st.ok()) return err("write state.json failed: " + st.error());
  return ok_status();
}

}  // namespace

Status migrate_state_json(const fs::path& state_path, const fs::path& root_dir) {
  std::error_code ec;
  auto status = fs::status(state_path, ec);
  // An error from status counts as absence, so a file that cannot be reached is not reported here.
  if (ec || status.type() == fs::file_type::not_found) return ok_status();  // nothing to migrate

  auto text = platform::read_file(state_path);
  if (!text.ok()) return err("read state.json failed: " + text.error());
  if (!sjson::valid_utf8(text.value())) return err("read state.json failed: stream did not contain valid UTF-8");

  auto parsed = sjson::parse(text.value());
  if (!parsed.ok()) return err("parse state.json failed: " + parsed.error());
  nlohmann::json doc = sjson::to_generic(parsed.value());
  // A file holding only null becomes an empty object, which then gains the key below.
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return ok_status();  // not a state document: left alone

  auto it = doc.find("configVersion");
  if (it == doc.end()) {
    doc["configVersion"] = kCurrentConfigVersion;
    return rewrite(state_path, doc);
  }
  // Only a non-negative integer written without fraction or exponent is a
  // version; anything else counts as current.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() != 0) return ok_status();

  const std::string backup_name = "state.json.backup-v" + std::to_string(0);
  std::error_code cec;
  // Overwrites any earlier backup of that name, and a failed copy only warns: the rewrite below
  // still happens.
  fs::copy_file(state_path, root_dir / backup_name, fs::copy_options::overwrite_existing, cec);
  if (cec) std::fprintf(stderr, "Warning: could not backup state.json: %s\n", platform::error_text(cec).c_str());
  else std::fprintf(stderr, "Config backup: %s\n", backup_name.c_str());
  std::fflush(stderr);

  *it = kCurrentConfigVersion;
  return rewrite(state_path, doc);
}

void migrate_state_file() {
  fs::path root = resolve_root_dir();
  // Another instance on the same root may be writing the file.
  std::optional<platform::FolderLock> lock;
  // When the lock cannot be taken, the migration runs without it rather than being skipped.
  if (auto l = platform::FolderLock::acquire(root); l.ok()) lock.emplace(std::move(l.value()));
  auto st = migrate_state_json(root / "state.json", root);
  if (!st.ok()) {
    std::fprintf(stderr, "Config migration error: %s\n", st.error().c_str());
    std::fflush(stderr);
  }
}

}  // namespace brivok

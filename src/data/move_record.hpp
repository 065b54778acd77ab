// The record a data-root move keeps of its run. It is written, synced, into
// the default root before the first copy takes an item's name in the target,
// and removed once the old root's clean-up is done. A move killed in between
// (or cut short by a power failure) leaves it behind: the next move and the
// next start read it and settle the dead run. The replacement of
// root_config.json (a new file renamed over the old one) tells which way:
// while the name still leads to the file it led to before the run, the root
// never changed and the copies the run placed in the target are taken away
// again; once it leads to the file the run wrote, the root changed and the
// old root's items are taken away as the run would have done. Either way
// nothing the run left stands under an item's name where a later move would
// take it for data. A record that cannot be read, or a root_config.json that
// is neither, means unknown: nothing is removed and the record stays, named
// in every answer until it is settled.
// What a record names is judged before anything goes, as if written by
// hand: its folders must be roots the program could have used (see
// settle_dead_moves), and an entry goes only when it is provably the one the
// run recorded (device, inode and birth time); anything else stays where it
// is, untouched, and is named.
// A settlement that cannot end (a folder out of reach, an item that cannot
// be removed) notes its decision in the record and is tried again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace brivok {

namespace fs = std::filesystem;

// A copy in progress stands under kStagingPrefix + item + "-" + run; only
// copies write names with this prefix.
inline constexpr std::string_view kStagingPrefix = ".brivok-migrating-";
std::string staging_name(const std::string& item, const std::string& run);
// An old item on its way out stands under item + ".brivok-removing-" + run.
std::string removing_name(const std::string& item, const std::string& run);
// A free name beside `p` for an item kept aside: name + ".brivok-kept-" +
// local time (and "-2", "-3" ... when taken).
fs::path kept_aside_name(const fs::path& p);

// Which entry a name stands for: device and inode of the name itself (a
// link is not followed), and its birth time where the file system keeps one
// (ext4, tmpfs). None when the name is free or cannot be looked at.
struct ItemId {
  std::uint64_t dev = 0, ino = 0;
  // Seconds and nanoseconds: a later entry that gets the same inode is born later.
  std::optional<std::pair<std::int64_t, std::uint32_t>> born;
  bool operator==(const ItemId&) const = default;
};
std::optional<ItemId> item_id(const fs::path& p);
// The same for the file a name leads to (links followed).
std::optional<ItemId> file_id(const fs::path& p);
// Whether `now` is provably the entry recorded as `was`: the same device,
// inode and birth time. Device and inode alone prove nothing (a folder made
// later may get the inode back), so a recording without a birth time never
// proves anything.
bool proves_same(const ItemId& was, const std::optional<ItemId>& now);

struct RecordedItem {
  std::string name;   // one of the migrated items
  ItemId id;          // what stood at that name when the record was written
  bool keep = false;  // an old item not copied in full: kept whole, set aside
  // An old item the clean-up could not take away in full after the switch:
  // what stays at its name is no data any more, whatever the new root holds
  // by now, and goes once it can.
  bool left = false;
};

struct MoveRecord {
  std::string run;  // the run's id, part of its staging and removing names
  // Set by a settlement that could not end (a folder out of reach): "undo"
  // or "finish", whatever root_config.json holds by the next try.
  std::string decided;
  fs::path source, target;
  std::optional<ItemId> config_before;  // the file root_config.json led to before (none: absent)
  ItemId config_after;                  // the file the switch puts in its place
  std::vector<RecordedItem> placed;          // copies that take their names in the target
  std::vector<RecordedItem> retire;          // old items the clean-up takes away
};

// Before its first copy a run marks where it copies to: a link in `def`
// (the default root) leading to `target` as real_location gives it, so that
// its staging copies are found and removed even when it dies before its
// record is written. A short link takes no data block of its own. Answers
// the mark's path; the error is the system's message.
Result<fs::path> mark_move_target(const fs::path& def, const std::string& run, const fs::path& target);
// Removes the mark once the run's copies are placed or gone.
void drop_move_mark(const fs::path& mark);

// Writes the record into `def` and syncs it and the folder, its two folders
// as real_location gives them (a settle refuses a link on their way).
// Answers the record's path; the error is the system's message.
Result<fs::path> write_move_record(const fs::path& def, const MoveRecord& rec);
// Removes the record once what it covers is on disk (the caller has synced
// the folders it changed).
void drop_move_record(const fs::path& file);

// Clean-up after the switch, of one old item the record names: removed (set
// aside under its removing name first, so that what cannot be removed never
// stays half removed under the item's name), or with `keep` set aside whole
// under a kept name. Where the file system refuses to rename the item there
// (EXDEV: a folder in an overlay's lower layer), it is removed where it
// stands, or copied to its kept name and removed. An entry that is no longer
// the one recorded stays where it is, untouched. What a killed clean-up of
// this run set aside is removed. Answers the note for `kept` when something
// stays; `keep_why` says why a kept item was not copied in full.
// `written_since`, when given, is asked about the item once it stands under
// its removing name (or, where it cannot be renamed, before it goes): a
// reason keeps it, set aside whole under a kept name, and sets `keep`.
std::optional<std::string> retire_old_item(
    const fs::path& old_root, RecordedItem& item, const std::string& run, const std::string& keep_why,
    const std::function<std::optional<std::string>(const fs::path&)>& written_since = {});

// Whether something of the recorded old item stays in `old_root` after the
// clean-up of `run`: the item at its name, provably the same entry, or what
// of it stands under the run's removing name.
bool old_item_remains(const fs::path& old_root, const RecordedItem& item, const std::string& run);

// On a file system that gives a folder a new identity the first time it is
// changed (overlayfs copies a folder of its lower layer up), makes that
// change now: called on an old item before it is copied, so that the
// identity the record keeps of it stays its own while the clean-up empties
// it. Elsewhere nothing is done.
void pin_item_id(const fs::path& p);

// Settles the dead runs whose records or marks are in `def`: a run with a
// mark only died before any copy took a name, and its staging copies (and
// temporary files of dead writers) go from the target it marked. The caller
// holds the default root's folder lock, so no live run is among them.
// Before anything goes, the folders a record or mark names are judged: each
// is written in its plain absolute form (no ".", "..", repeated separator or
// link on the way), is not the home folder, a folder above it or a system
// folder, and is a root the program could have used: the default root, the
// root root_config.json names, the root in use, or a folder that holds the
// ownership record the program writes into every custom root before it first
// uses it (root_guard.hpp); that record is how a root named before is known.
// The target must be the one the run's mark names as well, and an undo never
// takes anything from the root in use. A record that fails removes and moves
// nothing. Of a record that passes, an entry goes only when it is provably
// the run's: a copy it placed (an item the target's ownership record does not
// name as the user's), or an old item it copied (likewise in the source)
// while the new root holds that item. Anything else stays untouched. A mark
// alone is judged by its path only: all that goes by it are names no one but
// the program makes.
// Answers the notes for `kept`: what could not be taken away, what stays
// and why, and the records and marks that were refused.
std::vector<std::string> settle_dead_moves(const fs::path& def);
// The items of `folder` that settle_dead_moves would take out of the way:
// changes nothing.
std::vector<std::string> dead_move_leftovers(const fs::path& def, const fs::path& folder);

// Syncs a folder's entries to disk; failures are ignored.
void sync_folder(const fs::path& dir);

}  // namespace brivok

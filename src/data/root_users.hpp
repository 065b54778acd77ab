// Whether others still work inside a data root that is about to move.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brivok {

// Why a move of `root` may not go on: processes other than this program and
// the children it started (its own, whose files the move takes care of) have
// their working folder in the root, or a file in it open or mapped. What
// they hold would be removed from under them or changed behind their back.
// The text names each (name, pid and what it holds, as "busy" answers do)
// and what to do. None while nobody else works there.
std::optional<std::string> root_in_use_refusal(const std::filesystem::path& root);

}  // namespace brivok

// The interface's files compiled into the program (generated at build time).
#pragma once

#include "platform/asset_table.hpp"

namespace brivok {

// Adds every embedded file and the script hashes to `t`.
void fill_embedded_assets(assets::AssetTable& t);

}  // namespace brivok

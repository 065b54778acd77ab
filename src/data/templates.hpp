// Workspace templates embedded in the program at build time
// (templates/workspace, line endings applied by cmake/embed_templates.cmake).
#pragma once

#include <string_view>

namespace brivok {

// The bytes of the template at `rel_path` (e.g. "identity/SOUL.md"); empty
// when there is none.
std::string_view workspace_template(std::string_view rel_path);

}  // namespace brivok

/*
 * Finds an embedded workspace template by linear search over a table generated at build time,
 * matching the whole relative path exactly; a miss gives an empty view.
 */
#include "data/templates.hpp"

#include <cstddef>

namespace brivok::generated {
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile kWorkspaceTemplates[];
extern const std::size_t kWorkspaceTemplateCount;
}  // namespace brivok::generated

namespace brivok {

std::string_view workspace_template(std::string_view rel_path) {
  for (std::size_t i = 0; i < generated::kWorkspaceTemplateCount; ++i) {
    const auto& f = generated::kWorkspaceTemplates[i];
    if (rel_path == f.path) return {reinterpret_cast<const char*>(f.data), f.size};
  }
  return {};
}

}  // namespace brivok

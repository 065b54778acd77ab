# Turns the workspace templates into a C++ source of byte arrays.
# Usage: cmake -DSRC=<templates/workspace> -DOUT=<file.cpp> -P embed_templates.cmake
# The sources are kept with LF line breaks; the ending listed for each file is
# applied here: "crlf" (CRLF breaks, final CRLF) or "crlf-open" (CRLF breaks,
# no final break).
set(TEMPLATES
  "identity/SOUL.md=crlf"
  "identity/AGENT.md=crlf"
  "identity/USER.md=crlf"
  "identity/MEMORY.md=crlf"
  "identity/personas/default.md=crlf"
  "identity/personas/business.md=crlf"
  "identity/personas/tech_expert.md=crlf"
  "identity/personas/butler.md=crlf"
  "identity/personas/girlfriend.md=crlf"
  "identity/personas/boyfriend.md=crlf"
  "identity/personas/family.md=crlf"
  "identity/personas/jarvis.md=crlf"
  "identity/personas/user_custom.md=crlf"
  "identity/prompts/policies.md=crlf"
  "identity/runtime/agent.core.md=crlf-open"
  "identity/runtime/agent.tooling.md=crlf-open"
  "data/llm_endpoints.json=crlf"
)

set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS TEMPLATES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 rel)
  list(GET parts 1 ending)
  file(READ "${SRC}/${rel}" hex HEX)
  # One blank before every byte keeps the edits below byte-aligned.
  string(REGEX REPLACE "(..)" " \\1" bytes "${hex}")
  string(REPLACE " 0d" "" bytes "${bytes}")
  string(REGEX REPLACE "( 0a)+$" "" bytes "${bytes}")
  string(REPLACE " 0a" " 0d 0a" bytes "${bytes}")
  if(ending STREQUAL "crlf")
    string(APPEND bytes " 0d 0a")
  endif()
  string(LENGTH "${bytes}" n)
  math(EXPR size "${n} / 3")
  string(REGEX REPLACE " (..)" "0x\\1," array "${bytes}")
  string(APPEND body "constexpr unsigned char t${index}[] = {${array}};\n")
  string(APPEND table "    {\"${rel}\", t${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}.tmp"
"// Generated from templates/workspace by cmake/embed_templates.cmake. Do not edit.
#include <cstddef>

namespace brivok::generated {
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};
namespace {
${body}}  // namespace
extern const EmbeddedFile kWorkspaceTemplates[] = {
${table}};
extern const std::size_t kWorkspaceTemplateCount = ${index};
}  // namespace brivok::generated
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

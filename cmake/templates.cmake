# Workspace templates, embedded at build time into generated/workspace_templates.cpp.
file(GLOB_RECURSE BRIVOK_TEMPLATE_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/templates/workspace/*)
set(BRIVOK_TEMPLATES_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/workspace_templates.cpp)
add_custom_command(
  OUTPUT ${BRIVOK_TEMPLATES_CPP}
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_CURRENT_SOURCE_DIR}/templates/workspace -DOUT=${BRIVOK_TEMPLATES_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_templates.cmake
  DEPENDS ${BRIVOK_TEMPLATE_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_templates.cmake
  COMMENT "Embedding workspace templates"
  VERBATIM)
target_sources(brivok_core PRIVATE ${BRIVOK_TEMPLATES_CPP})

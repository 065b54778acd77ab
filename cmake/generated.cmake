# Manifest (identity, window, security policy, capability) and the embedded
# interface: the front end is built by Vite, then assetgen stores every file
# of its release folder Brotli-compressed with the script hashes.

file(GLOB BRIVOK_MANIFEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/manifest/*.cpp)
target_sources(brivok_core PRIVATE ${BRIVOK_MANIFEST_SOURCES})
target_include_directories(brivok_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

# Build-time tool: no GTK, only Brotli and libsodium.
add_executable(assetgen manifest/tools/assetgen.cpp src/platform/csp_hash.cpp src/platform/asset_table.cpp
  src/core/path_check.cpp src/core/text.cpp)
target_include_directories(assetgen PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(assetgen PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM nlohmann_json::nlohmann_json)

set(BRIVOK_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
set(BRIVOK_FRONTEND_DIST ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist)
set(BRIVOK_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)

if(EXISTS ${BRIVOK_FRONTEND_DIR}/package.json)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  # The version has one source, project() above; the page's package file
  # must agree (scripts/check_version.py checks the rest of the tree).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRIVOK_FRONTEND_DIR}/package.json)
  file(READ ${BRIVOK_FRONTEND_DIR}/package.json BRIVOK_PACKAGE_JSON)
  string(JSON BRIVOK_PAGE_VERSION GET "${BRIVOK_PACKAGE_JSON}" version)
  if(NOT BRIVOK_PAGE_VERSION STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "frontend/package.json has version ${BRIVOK_PAGE_VERSION}; the build's is ${PROJECT_VERSION}")
  endif()
  file(GLOB_RECURSE BRIVOK_FRONTEND_INPUTS CONFIGURE_DEPENDS
    ${BRIVOK_FRONTEND_DIR}/src/* ${BRIVOK_FRONTEND_DIR}/public/*)
  list(FILTER BRIVOK_FRONTEND_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")
  add_custom_command(
    OUTPUT ${BRIVOK_FRONTEND_DIST}/index.html
    COMMAND ${CMAKE_COMMAND} -E echo "front end: vite build"
    # Node's compile cache where scripts/page_node.sh keeps it, also for a
    # build started without those scripts.
    COMMAND ${CMAKE_COMMAND} -E env NODE_COMPILE_CACHE=${CMAKE_CURRENT_SOURCE_DIR}/.tools/node-compile-cache
      ${NPM_EXECUTABLE} run --silent build -- --outDir ${BRIVOK_FRONTEND_DIST} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${BRIVOK_FRONTEND_DIR}
    DEPENDS ${BRIVOK_FRONTEND_INPUTS}
      ${BRIVOK_FRONTEND_DIR}/index.html ${BRIVOK_FRONTEND_DIR}/package.json
      ${BRIVOK_FRONTEND_DIR}/package-lock.json ${BRIVOK_FRONTEND_DIR}/vite.config.ts
      ${BRIVOK_FRONTEND_DIR}/tsconfig.json
    VERBATIM)
  add_custom_command(
    OUTPUT ${BRIVOK_GENERATED_DIR}/assets_data.cpp ${BRIVOK_GENERATED_DIR}/assets_blob.bin
    COMMAND assetgen ${BRIVOK_FRONTEND_DIST} ${BRIVOK_GENERATED_DIR}
    DEPENDS assetgen ${BRIVOK_FRONTEND_DIST}/index.html
    VERBATIM)
  set(BRIVOK_EMBEDDED_ASSETS_SOURCE ${BRIVOK_GENERATED_DIR}/assets_data.cpp)
  set_source_files_properties(${BRIVOK_EMBEDDED_ASSETS_SOURCE} PROPERTIES
    OBJECT_DEPENDS ${BRIVOK_GENERATED_DIR}/assets_blob.bin)
endif()

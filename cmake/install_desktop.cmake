# Install step: the launcher PREFIX/bin/brivok-desktop (a link to the program
# in its folder) and the desktop entry whose Exec names it. Run at install
# time, so that `cmake --install --prefix` and DESTDIR both hold.
# Set before: BRIVOK_INSTALL_APPDIR, BRIVOK_PACKAGING_DIR, BRIVOK_APP_ID.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(dest "$ENV{DESTDIR}${prefix}")

if(IS_ABSOLUTE "${BRIVOK_INSTALL_APPDIR}")
  set(link_target "${BRIVOK_INSTALL_APPDIR}/brivok-desktop")
else()
  set(link_target "../${BRIVOK_INSTALL_APPDIR}/brivok-desktop")
endif()
set(launcher "${dest}/bin/brivok-desktop")
message(STATUS "Installing: ${launcher} -> ${link_target}")
file(MAKE_DIRECTORY "${dest}/bin")
file(REMOVE "${launcher}")
file(CREATE_LINK "${link_target}" "${launcher}" SYMBOLIC)
# The manifest names files without DESTDIR, as CMake's own rules do.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${prefix}/bin/brivok-desktop")

# Exec holds the launcher's path as one quoted argument: inside the quotes
# \ " ` $ take a backslash; then, the value being a string, every backslash
# is doubled; a literal % is written twice.
set(exec "${prefix}/bin/brivok-desktop")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(BRIVOK_DESKTOP_EXEC "\"${exec}\"")
set(entry "${dest}/share/applications/${BRIVOK_APP_ID}.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${BRIVOK_PACKAGING_DIR}/${BRIVOK_APP_ID}.desktop.in" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${prefix}/share/applications/${BRIVOK_APP_ID}.desktop")

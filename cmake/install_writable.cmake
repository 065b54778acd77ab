# Install step: each folder the install writes (or the nearest one of it that
# exists) must be writable, else one line says so and nothing is copied.
# Set before: BRIVOK_INSTALL_APPDIR, BRIVOK_INSTALL_FOLDERS_RECORD.
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${BRIVOK_INSTALL_APPDIR}")
  set(appdir "$ENV{DESTDIR}${BRIVOK_INSTALL_APPDIR}")
else()
  set(appdir "${dest}/${BRIVOK_INSTALL_APPDIR}")
endif()
foreach(dir "${appdir}" "${dest}/bin" "${dest}/share/applications" "${dest}/share/icons/hicolor/scalable/apps")
  while(NOT EXISTS "${dir}")
    get_filename_component(parent "${dir}" DIRECTORY)
    if(parent STREQUAL dir OR parent STREQUAL "")
      break()
    endif()
    set(dir "${parent}")
  endwhile()
  # access(2): also false for root on a read-only file system.
  execute_process(COMMAND test -w "${dir}" -a -x "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    # The leading space keeps the line whole (not wrapped).
    message(FATAL_ERROR " ${dir} is not writable: install as root, or choose another --prefix")
  endif()
endforeach()

# The folders this install makes, recorded (deepest first, without DESTDIR,
# as the manifest names files) in BRIVOK_INSTALL_FOLDERS_RECORD, so that an
# uninstall removes them again once empty and no folder that was there
# before. Folders an earlier install into this prefix recorded (in it or
# above it) stay recorded while they exist. The program's folder is not listed: it goes whole.
string(LENGTH "$ENV{DESTDIR}" destdir_length)
set(made "")
if(EXISTS "${BRIVOK_INSTALL_FOLDERS_RECORD}")
  file(STRINGS "${BRIVOK_INSTALL_FOLDERS_RECORD}" earlier)
  foreach(dir IN LISTS earlier)
    # In the prefix, or above it (made for it).
    string(FIND "${dir}/" "${CMAKE_INSTALL_PREFIX}/" below)
    string(FIND "${CMAKE_INSTALL_PREFIX}/" "${dir}/" above)
    if((below EQUAL 0 OR above EQUAL 0) AND IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      list(APPEND made "${dir}")
    endif()
  endforeach()
endif()
get_filename_component(appdir_parent "${appdir}" DIRECTORY)
foreach(dir "${appdir_parent}" "${dest}/bin" "${dest}/share/applications" "${dest}/share/icons/hicolor/scalable/apps")
  # DESTDIR itself is the staging area, not made by the install.
  while(NOT EXISTS "${dir}" AND NOT dir STREQUAL "$ENV{DESTDIR}")
    string(SUBSTRING "${dir}" ${destdir_length} -1 named)
    list(APPEND made "${named}")
    get_filename_component(parent "${dir}" DIRECTORY)
    if(parent STREQUAL dir OR parent STREQUAL "")
      break()
    endif()
    set(dir "${parent}")
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(SORT made ORDER DESCENDING)
string(REPLACE ";" "\n" made_text "${made}")
if(made_text)
  string(APPEND made_text "\n")
endif()
file(WRITE "${BRIVOK_INSTALL_FOLDERS_RECORD}" "${made_text}")

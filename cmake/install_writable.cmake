# Install step: each folder the install writes (or the nearest one of it that
# exists) must be writable, else one line says so and nothing is copied.
# Set before: BRIVOK_INSTALL_APPDIR.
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

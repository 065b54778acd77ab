# The shipped Python runtime beside the program: resources/brivok-server/_internal,
# assembled at every build from the system's Python (3.11 or newer, with the
# pip wheel; scripts/setup.sh installs both). Unchanged files are not touched,
# so a no-op build costs a fraction of a second and venvs made from an earlier
# build keep working. The step says what it wrote, and nothing when it wrote
# nothing; the build tool shows its comment, not its command line.
set(BRIVOK_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH
  "The system Python the shipped runtime is assembled from (3.11 or newer)")
execute_process(COMMAND ${BRIVOK_SYSTEM_PYTHON} -I -c "import sys; print('%d.%d' % sys.version_info[:2])"
  OUTPUT_VARIABLE BRIVOK_RUNTIME_PYVER OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE BRIVOK_RUNTIME_PYRC)
if(NOT BRIVOK_RUNTIME_PYRC EQUAL 0 OR BRIVOK_RUNTIME_PYVER VERSION_LESS 3.11)
  message(FATAL_ERROR "The shipped runtime needs Python 3.11 or newer at ${BRIVOK_SYSTEM_PYTHON} "
    "(found '${BRIVOK_RUNTIME_PYVER}'): run scripts/setup.sh or set BRIVOK_SYSTEM_PYTHON")
endif()

set(BRIVOK_SHIPPED_SERVER_DIR ${CMAKE_CURRENT_BINARY_DIR}/resources/brivok-server)
set(BRIVOK_SHIPPED_RUNTIME_DIR ${BRIVOK_SHIPPED_SERVER_DIR}/_internal)
set(BRIVOK_RUNTIME_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/cmake/shipped_runtime.py)
add_custom_target(shipped_runtime ALL
  COMMAND ${BRIVOK_SYSTEM_PYTHON} -I ${BRIVOK_RUNTIME_SCRIPT} assemble ${BRIVOK_SHIPPED_RUNTIME_DIR}
  COMMENT "Checking the shipped Python runtime"
  VERBATIM)

# Install: the program's folder holds the program, its web process extension
# and the runtime, as in the build tree. Every installed file goes through an
# install rule, so install_manifest.txt lists them all.
set(BRIVOK_INSTALL_APPDIR lib/brivok-desktop CACHE STRING "The program's folder, under the install prefix")
# First of the install rules: a prefix the user may not write stops the
# install before anything is copied.
# Inlined rather than included, so its error comes without a call stack.
install(CODE "set(BRIVOK_INSTALL_APPDIR \"${BRIVOK_INSTALL_APPDIR}\")
  set(BRIVOK_INSTALL_FOLDERS_RECORD \"${CMAKE_CURRENT_BINARY_DIR}/install_folders.txt\")")
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_writable.cmake BRIVOK_INSTALL_WRITABLE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_writable.cmake)
install(CODE "${BRIVOK_INSTALL_WRITABLE}")
# An earlier install made from another minor version of Python leaves its
# standard library and marker behind, and the lowest marker wins: those go.
install(CODE "
  set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BRIVOK_INSTALL_APPDIR}/resources/brivok-server/_internal\")
  if(IS_ABSOLUTE \"${BRIVOK_INSTALL_APPDIR}\")
    set(dest \"\$ENV{DESTDIR}${BRIVOK_INSTALL_APPDIR}/resources/brivok-server/_internal\")
  endif()
  if(IS_DIRECTORY \"\${dest}\")
    execute_process(COMMAND \"${BRIVOK_SYSTEM_PYTHON}\" -I \"${BRIVOK_RUNTIME_SCRIPT}\" prune
      \"${BRIVOK_SHIPPED_RUNTIME_DIR}\" \"\${dest}\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"removing another Python version's runtime files from \${dest} failed\")
    endif()
  endif()")
install(DIRECTORY ${BRIVOK_SHIPPED_RUNTIME_DIR}
  DESTINATION ${BRIVOK_INSTALL_APPDIR}/resources/brivok-server
  USE_SOURCE_PERMISSIONS MESSAGE_NEVER
  PATTERN ".tmp-*" EXCLUDE)

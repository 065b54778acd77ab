# The shipped Python runtime beside the program: resources/brivok-server/_internal,
# assembled at every build from the system's Python (3.11 or newer, with the
# pip wheel; scripts/setup.sh installs both). Unchanged files are not touched,
# so a no-op build costs a fraction of a second and venvs made from an earlier
# build keep working.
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
  VERBATIM)

# Install: the program's folder holds the program, its web process extension
# and the runtime, as in the build tree.
set(BRIVOK_INSTALL_APPDIR lib/brivok-desktop CACHE STRING "The program's folder, under the install prefix")
install(CODE "
  set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BRIVOK_INSTALL_APPDIR}/resources/brivok-server/_internal\")
  execute_process(COMMAND \"${BRIVOK_SYSTEM_PYTHON}\" -I \"${BRIVOK_RUNTIME_SCRIPT}\" mirror
    \"${BRIVOK_SHIPPED_RUNTIME_DIR}\" \"\${dest}\" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"installing the shipped runtime failed\")
  endif()")

# The GTK program: window, web view, page bridge, tray.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

if(NOT BRIVOK_EMBEDDED_ASSETS_SOURCE)
  message(FATAL_ERROR "frontend/package.json is missing: the program embeds the built interface")
endif()

file(GLOB BRIVOK_SHELL_SOURCES CONFIGURE_DEPENDS
  src/main/*.cpp src/shell/*.cpp src/tray/*.cpp)
# Object libraries do not pass their objects on: link brivok_core beside it.
# Everything but the process entry, so a test or benchmark binary can link it.
list(FILTER BRIVOK_SHELL_SOURCES EXCLUDE REGEX "src/main/main\\.cpp$")
add_library(brivok_shell OBJECT ${BRIVOK_SHELL_SOURCES} ${BRIVOK_EMBEDDED_ASSETS_SOURCE})
# Xlib itself: the start hooks the toolkit's handler of a lost display.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(brivok_shell PUBLIC brivok_core PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::APPINDICATOR
  PkgConfig::X11)

add_executable(brivok-desktop src/main/main.cpp)
target_link_libraries(brivok-desktop PRIVATE brivok_shell brivok_core)

# The web process extension that hands loopback bodies to the page as bytes;
# the program loads it from webext/ beside itself.
pkg_check_modules(WEBKITGTK_WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(brivok-webext MODULE src/webext/body_stream_ext.cpp)
target_link_libraries(brivok-webext PRIVATE PkgConfig::WEBKITGTK_WEBEXT)
set_target_properties(brivok-webext PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/webext)
add_dependencies(brivok-desktop brivok-webext shipped_runtime)

install(TARGETS brivok-desktop RUNTIME DESTINATION ${BRIVOK_INSTALL_APPDIR})
install(TARGETS brivok-webext LIBRARY DESTINATION ${BRIVOK_INSTALL_APPDIR}/webext)

# What a desktop user starts: a launcher on the PATH, the menu entry and its icon.
set(BRIVOK_APP_ID com.brivok.setupcenter)
install(FILES packaging/${BRIVOK_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
install(CODE "set(BRIVOK_INSTALL_APPDIR \"${BRIVOK_INSTALL_APPDIR}\")
  set(BRIVOK_PACKAGING_DIR \"${CMAKE_CURRENT_SOURCE_DIR}/packaging\")
  set(BRIVOK_APP_ID \"${BRIVOK_APP_ID}\")")
install(SCRIPT cmake/install_desktop.cmake)

if(BRIVOK_BUILD_BENCH)
  # The bare web view the window benchmarks compare against.
  add_executable(minimal_webview bench/tools/minimal_webview.c)
  target_link_libraries(minimal_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK)
  set_target_properties(minimal_webview PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bench)
endif()

if(BRIVOK_BUILD_TESTS)
  # The program with a test endpoint and key for its updater, taken from
  # BRIVOK_UPDATER_ENDPOINT and BRIVOK_UPDATER_PUBKEY (the end-to-end updater
  # suite). Beside brivok-desktop, so that it finds webext/ and the tools.
  add_executable(brivok-desktop-updater-test src/main/main.cpp tests/e2e/updater_test_settings.cpp)
  target_link_libraries(brivok-desktop-updater-test PRIVATE brivok_shell brivok_core)
  add_dependencies(brivok-desktop-updater-test brivok-webext)

  # The program whose command bodies throw on request (an extra argument,
  # "__e2eThrow": true), for the end-to-end crash suite.
  add_executable(brivok-desktop-crash-test src/main/main.cpp tests/e2e/crash_test_trigger.cpp)
  target_link_libraries(brivok-desktop-crash-test PRIVATE brivok_shell brivok_core)
  add_dependencies(brivok-desktop-crash-test brivok-webext)

  # A drag source for the end-to-end file-drop check.
  add_executable(e2e_drag_source tests/e2e/drag_source.c)
  target_link_libraries(e2e_drag_source PRIVATE PkgConfig::GTK3)
  set_target_properties(e2e_drag_source PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests/e2e)
endif()

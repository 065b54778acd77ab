find_package(GTest REQUIRED)
include(GoogleTest)

# Unit and integration tests of the core library: one binary, every file in tests/unit.
file(GLOB_RECURSE BRIVOK_UNIT_TESTS CONFIGURE_DEPENDS tests/unit/*.cpp)
add_executable(brivok_tests ${BRIVOK_UNIT_TESTS})
target_link_libraries(brivok_tests PRIVATE brivok_core GTest::gtest GTest::gtest_main GTest::gmock)
# Its own folder: the unit tests see a program folder without the build's
# shipped runtime (they make the layouts they test beside a copy of invoke).
set_target_properties(brivok_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests/unit)
target_compile_definitions(brivok_tests PRIVATE
  BRIVOK_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
  BRIVOK_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
# Suites whose name contains "Serial" sweep processes machine-wide; ./test runs them alone.
# The time-out only catches a test that hangs: a loaded machine stretches the
# tests that create venvs and run pip to minutes. The value-parameterised
# suites name their cases: the names carry no printed parameter value. The
# label "unit" marks them for ./test's run as a user other than root
# (scripts/ctest_as_user.sh); the tests below are checks of the build and the
# tiers, several of which write into the build, which is its owner's.
gtest_discover_tests(brivok_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 1200 LABELS unit)

# Test driver: runs one command by name through the real dispatcher.
add_executable(invoke tests/tools/invoke.cpp)
target_link_libraries(invoke PRIVATE brivok_core)
set_target_properties(invoke PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests/tools)
add_dependencies(brivok_tests invoke)

# Deflate64 decoder fuzz driver under ASan/UBSan, a separate target built from
# the decoder's own sources. ./test runs a short deterministic round; longer
# runs by hand: build/tests/fuzz/deflate64_fuzz --seconds 600 tests/fixtures/zips/*.zip
add_executable(deflate64_fuzz tests/fuzz/deflate64_fuzz.cpp
  src/platform/deflate64.cpp src/platform/zip_directory.cpp src/platform/fsutil.cpp src/core/text.cpp)
target_include_directories(deflate64_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_options(deflate64_fuzz PRIVATE -O1 -g -fno-omit-frame-pointer
  -fsanitize=address,undefined -fno-sanitize-recover=all)
target_link_options(deflate64_fuzz PRIVATE -fsanitize=address,undefined)
set_target_properties(deflate64_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests/fuzz)
file(GLOB BRIVOK_DEFLATE64_SEEDS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/zips/deflate64-*.zip)
add_test(NAME Deflate64Fuzz.ShortRound COMMAND deflate64_fuzz --iterations 1500 ${BRIVOK_DEFLATE64_SEEDS})

# Includes point one way through the layers (and the check itself catches an upward one).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME LayerCheck.Sources COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_layers.py
  ${CMAKE_CURRENT_SOURCE_DIR}/src)
add_test(NAME LayerCheck.CatchesUpwardInclude COMMAND Python3::Interpreter
  ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_layers.py --self-test)

# The version is written once, in project(); the rest of the tree reads it.
add_test(NAME VersionCheck.OneSource COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_version.py
  ${CMAKE_CURRENT_SOURCE_DIR})
add_test(NAME VersionCheck.CatchesAWrittenVersion COMMAND Python3::Interpreter
  ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_version.py --self-test)

# libcurl opened on first use: its own process, so nothing else loads it first.
add_executable(curl_loader_test tests/loader/curl_loader_test.cpp)
target_link_libraries(curl_loader_test PRIVATE brivok_core GTest::gtest GTest::gtest_main)
set_target_properties(curl_loader_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests/loader)
add_test(NAME CurlLoader.OpenedOnFirstUse COMMAND curl_loader_test)

# The shipped program holds no environment override of its updater (only the
# test build's brivok-desktop-updater-test does).
if(TARGET brivok-desktop-updater-test)
  add_test(NAME UpdaterSettings.NoEnvironmentInTheProgram
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:brivok-desktop>
      -DTEST_PROGRAM=$<TARGET_FILE:brivok-desktop-updater-test>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/no_updater_env.cmake)
endif()

# The build's shipped runtime as the program sees it: the command driver built
# beside the program finds resources/brivok-server/_internal there.
add_executable(invoke_beside_program tests/tools/invoke.cpp)
target_link_libraries(invoke_beside_program PRIVATE brivok_core)
set_target_properties(invoke_beside_program PROPERTIES OUTPUT_NAME brivok-invoke
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(invoke_beside_program shipped_runtime)
add_dependencies(brivok_tests invoke_beside_program)
add_test(NAME BuildRuntime.BesideTheProgram COMMAND ${BRIVOK_SYSTEM_PYTHON} -I
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/shipped_runtime_test.py ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(BuildRuntime.BesideTheProgram PROPERTIES TIMEOUT 600)

# Set-up, the build and the pinned Node's fetch twice at once in one checkout
# (each case a tree or build folder of its own): the second set-up or build
# waits for the first; a no-op build shows no command line.
add_test(NAME Build.TwoAtOnceInOneCheckout COMMAND ${BRIVOK_SYSTEM_PYTHON} -I
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/build/two_builds_test.py)
set_tests_properties(Build.TwoAtOnceInOneCheckout PROPERTIES TIMEOUT 1200)

# The private namespaces of the end-to-end tier and the benchmarks also for a
# user without privileges (a user namespace maps that user to root inside).
add_test(NAME PrivateNamespaces.Unprivileged COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/private_ns_test.sh)
set_tests_properties(PrivateNamespaces.Unprivileged PROPERTIES SKIP_RETURN_CODE 77)
# The end-to-end tier's own /tmp: what it leaves there stays out of the machine's.
add_test(NAME PrivateNamespaces.OwnTemporaryFolder COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/private_tmp_test.sh)
set_tests_properties(PrivateNamespaces.OwnTemporaryFolder PROPERTIES SKIP_RETURN_CODE 77)

# The command-line tests, which start interactive shells, typed into an
# interactive shell on a terminal: they run to their end, never stopped.
add_test(NAME TestTier.CliTestsInATerminal COMMAND ${BRIVOK_SYSTEM_PYTHON} -I
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/terminal_ctest_test.py ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(TestTier.CliTestsInATerminal PROPERTIES TIMEOUT 900)

# Test names as ctest lists them: no byte dumps of parameter values.
add_test(NAME TestTier.PlainTestNames COMMAND ${BRIVOK_SYSTEM_PYTHON} -I
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/ctest_names_test.py ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CTEST_COMMAND})
# The unit tests' run as a user other than root: a test that passes only for root fails there.
add_test(NAME TestTier.UnitTestsAsAnotherUser COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/ctest_as_user_test.sh
  ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(TestTier.UnitTestsAsAnotherUser PROPERTIES SKIP_RETURN_CODE 77)
# The end-to-end tier's session buses say what they start in the tier's log, not on the terminal.
add_test(NAME TestTier.QuietSessionBus COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/quiet_session_bus_test.sh)

# Set-up's Debian package check as root, and as a user with and without sudo;
# the page's pinned Node fetched from a registry that does not answer.
add_test(NAME Setup.MissingPackages COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/setup_packages_test.sh)
add_test(NAME Setup.PageNodeFetchFails COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/page_node_fetch_test.sh)

# The built program from a terminal without a display: --clean-env, --help.
if(TARGET brivok-desktop)
  add_test(NAME Launch.WithoutADisplay COMMAND ${BRIVOK_SYSTEM_PYTHON} -I
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/launch/no_display_test.py ${CMAKE_CURRENT_BINARY_DIR})
  # ./run answers --help and a wrong command line through the built program alone.
  add_test(NAME Launch.RunAnswersWithoutBuilding COMMAND ${BRIVOK_SYSTEM_PYTHON} -I
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/launch/run_answers_test.py ${CMAKE_CURRENT_BINARY_DIR})
endif()

# `cmake --install` into a temporary prefix: launcher, desktop entry, icon,
# --help, and a system-wide install (read-only) with its CLI shims; the
# manifest that removes it all, and a prefix that cannot be written.
if(TARGET brivok-desktop)
  add_test(NAME Install.IntoATemporaryPrefix COMMAND ${BRIVOK_SYSTEM_PYTHON} -I
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/install_test.py ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(Install.IntoATemporaryPrefix PROPERTIES TIMEOUT 600)
endif()

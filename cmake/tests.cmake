find_package(GTest REQUIRED)
include(GoogleTest)

# Unit and integration tests of the core library: one binary, every file in tests/unit.
file(GLOB_RECURSE BRIVOK_UNIT_TESTS CONFIGURE_DEPENDS tests/unit/*.cpp)
add_executable(brivok_tests ${BRIVOK_UNIT_TESTS})
target_link_libraries(brivok_tests PRIVATE brivok_core GTest::gtest GTest::gtest_main GTest::gmock)
target_compile_definitions(brivok_tests PRIVATE
  BRIVOK_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
  BRIVOK_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
# Suites whose name contains "Serial" sweep processes machine-wide; ./test runs them alone.
gtest_discover_tests(brivok_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# Test driver: runs one command by name through the real dispatcher.
add_executable(invoke tests/tools/invoke.cpp)
target_link_libraries(invoke PRIVATE brivok_core)
set_target_properties(invoke PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests/tools)
add_dependencies(brivok_tests invoke)

# Includes point one way through the layers (and the check itself catches an upward one).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME LayerCheck.Sources COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_layers.py
  ${CMAKE_CURRENT_SOURCE_DIR}/src)
add_test(NAME LayerCheck.CatchesUpwardInclude COMMAND Python3::Interpreter
  ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_layers.py --self-test)

# Benchmarks: one program per bench/*.cpp, linked with the core library and
# Google Benchmark (a file may use BENCHMARK_MAIN() or its own main()).
# The whole-program benchmarks of the desktop window are bench/shell_bench.py,
# run with `cmake --build build --target bench_shell` (or bench/run_shell_bench.sh);
# the archive benchmarks beside zip(1) are bench/archive_bench.py.
# bench/http_bounds_bench [body|silent|head] runs every HTTP reader against a
# server that never ends its answer (memory per reader, head bound) or never
# answers (time per reader; about 10 minutes, the longest bound).
find_package(benchmark REQUIRED)
file(GLOB BRIVOK_BENCH_SOURCES CONFIGURE_DEPENDS bench/*.cpp)
foreach(src ${BRIVOK_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE brivok_core benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE BRIVOK_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bench)
endforeach()

if(TARGET brivok-desktop)
  add_custom_target(bench_shell
    COMMAND ${CMAKE_COMMAND} -E env BUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}
      bash ${CMAKE_CURRENT_SOURCE_DIR}/bench/run_shell_bench.sh
    DEPENDS brivok-desktop
    USES_TERMINAL)
endif()

# This program replaces the global operator new and delete with malloc and
# free. GCC 12 inlines the replaced delete into the standard library's
# deallocation and then takes the free of memory from operator new for a
# mismatched pair; the pairing is the program's own and right.
if(TARGET export_memory_bench AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(export_memory_bench PRIVATE -Wno-mismatched-new-delete)
endif()

# The export's heap per file is a bound, not a time: it runs with the tests.
if(BRIVOK_BUILD_TESTS AND TARGET export_memory_bench)
  add_test(NAME ExportMemory.FlatInTheNumberOfFiles COMMAND export_memory_bench 1000 6000)
endif()

# zr_package(<target> SOURCES a.cc ... [DEPS lib ...])
#   One static library per package directory. Headers are included as "src-relative" paths
#   (#include "core/ident/ident.h").
function(zr_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(P_SOURCES)
    add_library(${name} STATIC ${P_SOURCES})
    add_dependencies(zr_libs_all ${name})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${P_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
endfunction()

# zr_test(<name> SOURCES a_test.cc ... [DEPS lib ...])
#   One GoogleTest executable registered with ctest. Tests get ZR_SOURCE_DIR and ZR_BINARY_DIR.
function(zr_test name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${P_LABELS}")
endfunction()

# zr_tool(<name> SOURCES ... [DEPS ...]) — test tools land in build/tests/tools/<name>.
function(zr_tool name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tools)
endfunction()

# zr_bench(<name> SOURCES ... [DEPS ...]) — Google Benchmark programs in build/bench/.
function(zr_bench name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# zr_fuzz(<name> SOURCES ... [DEPS ...] CORPUS dir [DICT file]) — libFuzzer target in build/fuzz/,
# registered with ctest as a bounded run over its corpus (regression inputs included), with the
# dictionary when one is given.
function(zr_fuzz name)
  cmake_parse_arguments(P "" "CORPUS;SECONDS;DICT" "SOURCES;DEPS" ${ARGN})
  if(NOT P_SECONDS)
    set(P_SECONDS 30)
  endif()
  set(_dict "")
  if(P_DICT)
    set(_dict "-dict=${P_DICT}")
  endif()
  add_executable(${name} ${P_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/common/sanitizer_defaults.cc)
  target_link_libraries(${name} PRIVATE ${P_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(zr_fuzz_all ${name})
  set(_work ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
  add_test(NAME fuzz.${name}
           COMMAND sh -c "mkdir -p ${_work} && exec $<TARGET_FILE:${name}> -max_total_time=${P_SECONDS} -timeout=10 -rss_limit_mb=2048 ${_dict} ${_work} ${P_CORPUS}")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

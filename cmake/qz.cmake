# One place for warnings, sanitizers and the shapes of our targets.

set(QZ_WARNINGS -Wall -Wextra)
# Clang checks the lock annotations of base/thread_safety.h: touching a guarded member without its
# lock fails the build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QZ_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
set(QZ_SAN_FLAGS "")
if(QZ_SANITIZE STREQUAL "address")
  set(QZ_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(QZ_SANITIZE STREQUAL "thread")
  set(QZ_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
set(QZ_COV_FLAGS "")
if(QZ_FUZZ)
  set(QZ_COV_FLAGS -fsanitize=fuzzer-no-link)
endif()

function(qz_flags target)
  target_compile_options(${target} PRIVATE ${QZ_WARNINGS} ${QZ_SAN_FLAGS} ${QZ_COV_FLAGS})
  target_link_options(${target} PRIVATE ${QZ_SAN_FLAGS})
endfunction()

# qz_library(NAME SOURCES a.cpp ... DEPS target ...): the library of one subsystem folder,
# named qz_<NAME>, with src/ as its include root (#include "runtime/chan.h").
function(qz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qz_${name} STATIC ${A_SOURCES})
  target_include_directories(qz_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qz_${name} PUBLIC ${A_DEPS})
  qz_flags(qz_${name})
  target_compile_options(qz_${name} PUBLIC ${QZ_SAN_FLAGS})
  target_link_options(qz_${name} PUBLIC ${QZ_SAN_FLAGS})
endfunction()

# qz_executable(NAME SOURCES ... DEPS ...): a program; symbols exported so stack traces have names.
function(qz_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  qz_flags(${name})
endfunction()

# qz_test(NAME SOURCES ... DEPS ... [LABELS l ...]): a GoogleTest executable registered with CTest,
# linked with the shared test helpers (tests/support: include as "support/files.h").
# Label "concurrency" marks tests that also run under ThreadSanitizer; "root" tests need root.
# With QZ_TEST_LABEL set (the TSan build sets "concurrency"), only tests carrying it are built and
# registered; the others stay declared (so other targets may refer to them) but out of "all".
function(qz_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(skipped FALSE)
  if(QZ_TEST_LABEL AND NOT QZ_TEST_LABEL IN_LIST A_LABELS)
    set(skipped TRUE)
  endif()
  if(skipped)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} qz_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(${name} PRIVATE
    QZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QZ_BINARY_DIR="${CMAKE_BINARY_DIR}")
  qz_flags(${name})
  if(skipped)
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${A_LABELS}")
endfunction()

# qz_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with QZ_FUZZ. Its seed corpus is
# tests/fuzz/corpus/NAME; scripts/test runs every target named fuzz_* for a bounded time.
function(qz_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${QZ_WARNINGS} ${QZ_SAN_FLAGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE ${QZ_SAN_FLAGS} -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# qz_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program (not run by CTest).
function(qz_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QZ_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  qz_flags(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Precompiled headers of the clang builds (the AddressSanitizer build with the fuzz targets, and
# the ThreadSanitizer build), and of the unoptimised tests of the g++ build when it is a unity
# build (CI's normal build).
#
# Every translation unit of those builds parses the standard library, fmt and nlohmann-json, and
# every test GoogleTest and GoogleMock: a few seconds each, a fifth of the build (close to half
# of a large test program's). clang reads a precompiled header in a fraction of a second, so each
# build compiles two once: one for the code (the build's optimisation and QUORIX_CODE_OPTIONS) and
# one for the tests compiled without optimisation (with the test framework). Every target uses one
# of them (quorix_compile_options): clang refuses a header made with other language options (the
# fuzzer's coverage included), so the two carry exactly the options their users have
# (-pthread is given to every file of these builds for that, and the headers are made with the
# feature macros that ncurses' users get, which the C library's headers would otherwise redefine
# after them; a file without them is served as well).
#
# g++ takes longer to load its own: it saves about 2.5 s of a test file's 10 (some 3 CPU-minutes
# of the normal build, 1.5 minutes on two processors). It refuses a header made without a macro
# that the file has, or with one that it lacks: every C++ file of such a build gets ncurses'
# feature macros (g++ defines _GNU_SOURCE, which asks for everything they ask for) and fmt's
# FMT_SHARED (which a file that does not use fmt never reads), and a header it cannot use fails
# the build (-Winvalid-pch, -Werror) rather than being parsed again unseen. Only the unoptimised
# tests use one: g++ 12 at -O2 warns of the standard library's own inlined code
# (-Warray-bounds) once it comes from a precompiled header. A g++ build that compiles each file
# alone (`scripts/test normal`) uses none, so that it sees every missing include; in a unity
# build, whose files see what the others of their unit include, nothing is lost by them.
#
# Only third-party headers go here: the project's own are parsed in each file, so that clang's
# thread-safety analysis sees them under the file's own options.

# QUORIX_PCH: the code's and the tests'; QUORIX_PCH_TESTS: the unoptimised tests'.
set(QUORIX_PCH OFF)
set(QUORIX_PCH_TESTS OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QUORIX_PCH ON)
  set(QUORIX_PCH_TESTS ON)
elseif(CMAKE_UNITY_BUILD)
  set(QUORIX_PCH_TESTS ON)
endif()

if(QUORIX_PCH_TESTS)
  add_compile_options(-pthread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${NCURSESW_CFLAGS_OTHER}>")
    add_compile_definitions(
      "$<$<COMPILE_LANGUAGE:CXX>:$<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>>")
  endif()
  set(quorix_pch_headers
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <future> <map>
    <memory> <optional> <set> <string> <string_view> <thread> <utility> <vector>
    <fmt/core.h> <fmt/format.h> <nlohmann/json.hpp>)
  set(quorix_pch_source ${CMAKE_BINARY_DIR}/quorix_pch.cpp)
  file(CONFIGURE OUTPUT ${quorix_pch_source} CONTENT "// The precompiled headers' own file.\n")

  if(QUORIX_PCH)
    add_library(quorix_pch_code OBJECT ${quorix_pch_source})
    target_link_libraries(quorix_pch_code PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::NCURSESW)
    target_compile_options(quorix_pch_code PRIVATE ${QUORIX_COMMON_WARNINGS} ${QUORIX_CODE_OPTIONS})
    target_precompile_headers(quorix_pch_code PRIVATE ${quorix_pch_headers})
  endif()

  if(QUORIX_TESTS)
    add_library(quorix_pch_tests OBJECT ${quorix_pch_source})
    target_link_libraries(quorix_pch_tests PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::NCURSESW
                                                   GTest::gmock)
    target_compile_options(quorix_pch_tests PRIVATE ${QUORIX_COMMON_WARNINGS} -O0)
    target_precompile_headers(quorix_pch_tests PRIVATE ${quorix_pch_headers} <gmock/gmock.h>
                              <gtest/gtest.h>)
  endif()
endif()

# Precompiled headers of the clang builds (the AddressSanitizer build with the fuzz targets, and
# the ThreadSanitizer build).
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
# after them; a file without them is served as well). g++ gains little from them (its
# precompiled headers take long to load: under a tenth of a test file's time is saved), and the
# normal build that compiles each file alone must see every missing include: the g++ build uses
# none.
#
# Only third-party headers go here: the project's own are parsed in each file, so that clang's
# thread-safety analysis sees them under the file's own options.

set(QUORIX_PCH OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QUORIX_PCH ON)
endif()

if(QUORIX_PCH)
  add_compile_options(-pthread)
  set(quorix_pch_headers
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <future> <map>
    <memory> <optional> <set> <string> <string_view> <thread> <utility> <vector>
    <fmt/core.h> <fmt/format.h> <nlohmann/json.hpp>)
  set(quorix_pch_source ${CMAKE_BINARY_DIR}/quorix_pch.cpp)
  file(CONFIGURE OUTPUT ${quorix_pch_source} CONTENT "// The precompiled headers' own file.\n")

  add_library(quorix_pch_code OBJECT ${quorix_pch_source})
  target_link_libraries(quorix_pch_code PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::NCURSESW)
  target_compile_options(quorix_pch_code PRIVATE ${QUORIX_COMMON_WARNINGS} ${QUORIX_CODE_OPTIONS})
  target_precompile_headers(quorix_pch_code PRIVATE ${quorix_pch_headers})

  if(QUORIX_TESTS)
    add_library(quorix_pch_tests OBJECT ${quorix_pch_source})
    target_link_libraries(quorix_pch_tests PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::NCURSESW
                                                   GTest::gmock)
    target_compile_options(quorix_pch_tests PRIVATE ${QUORIX_COMMON_WARNINGS} -O0)
    target_precompile_headers(quorix_pch_tests PRIVATE ${quorix_pch_headers} <gmock/gmock.h>
                              <gtest/gtest.h>)
  endif()
endif()

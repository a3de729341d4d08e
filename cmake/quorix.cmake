# Build conventions shared by every package.
#
# A package is a directory with a CMakeLists.txt that calls quorix_package(). Its target name is
# the directory path without the leading "pkg/", with "/" and "-" turned into "_"
# (pkg/keyvalue/backend/fake -> keyvalue_backend_fake). Sources are the directory's *.cpp and *.c
# files; *_test.cpp files form the package's test program, *_fuzz.cpp files its fuzz targets. A
# main.cpp belongs to the program built in the same directory (quorix_program), not to the package.
# Helpers for tests (fixtures, fakes, log capture) that need a source file form the package's
# testing library <target>_testing (TESTING files); only test programs link it.

set(QUORIX_COMMON_WARNINGS -Wall -Wextra -Wpedantic)
if(QUORIX_WERROR)
  list(APPEND QUORIX_COMMON_WARNINGS -Werror)
endif()
# Clang checks the lock contracts written with pkg/base/thread_annotations.h: a member used
# without its lock, or a function called without the lock it requires, fails the build.
# (scripts/test's ASan build compiles everything with clang.) A designated initializer leaves
# the members it does not name at their defaults on purpose, as g++ takes it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND QUORIX_COMMON_WARNINGS -Wthread-safety -Werror=thread-safety
       -Wno-missing-designated-field-initializers)
  # clang flags the deprecated calls that this machine's libstdc++ makes inside its own
  # algorithms; the gcc builds check the project's own use of deprecated names.
  add_compile_options(-Wno-deprecated-declarations)
endif()

if(QUORIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORIX_SANITIZE must be '', 'address' or 'thread'")
endif()

# Links with lld where it is installed (scripts/install-deps installs it): the test programs are
# large and linked statically, and lld links them in a third of the time of the GNU linker. A
# static library is made in one step, its index written with it (no ranlib after).
find_program(QUORIX_LLD ld.lld)
if(QUORIX_LLD)
  add_link_options(-fuse-ld=lld)
endif()
foreach(lang IN ITEMS C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcs <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qs <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()

# The ThreadSanitizer build runs what it checks: code in which threads meet. These tests of its
# packages decode, bound or refuse values on one thread (the decoders' limits, values hostile to
# them) and take minutes under ThreadSanitizer; the normal and AddressSanitizer builds run them,
# the ThreadSanitizer build leaves them out (a GoogleTest filter per test program, given here and
# nowhere else). Three of them feed their values to a watcher; the road a value that does not
# decode takes there (logged, skipped, the watch goes on) stays in this build with a smaller test
# of its own: MailboxTest.UndecodableValuesAreLoggedAndSkipped, BootTest.WatcherIgnoresWhatItCannotTake,
# MonitorTest.NothingForUnchangedRewritesDeletionsAndBadRecords. A test in which threads meet is
# never listed here. Pairs: test program's package target, tests left out (GoogleTest patterns).
set(QUORIX_TSAN_LEAVES_OUT
  base "Parse.Limits:DecodeAllowance.ListsMapsAndTexts:Decode.ManyRepeatedFailingKeys"
  quorix_kvclient_mailbox "MailboxTest.HostileValues"
  quorix_kvclient_boot "BootTest.HostileValues"
  quorix_kvclient_cluster "ClusterStateTest.HostileValues"
  quorix_config_global "MonitorTest.HostileValues"
  quorix_commandline_kvtool "PrinterTest.HostileValues")

function(quorix_target_name out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "^pkg/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# The warnings, the options of the code (QUORIX_CODE_OPTIONS: in the AddressSanitizer build, the
# coverage that the fuzz targets feed on, cmake/fuzz.cmake) and, where the build has them
# (cmake/pch.cmake), the precompiled headers of the code; quorix_test_options gives unoptimised
# tests those of the tests.
function(quorix_compile_options target)
  target_compile_options(${target} PRIVATE ${QUORIX_COMMON_WARNINGS} ${QUORIX_CODE_OPTIONS})
  if(QUORIX_PCH)
    target_precompile_headers(${target} REUSE_FROM quorix_pch_code)
  endif()
endfunction()

# Test programs: the code under test keeps the build's optimisation, the tests themselves are
# compiled without, which takes a fifth less time. A package whose code is mostly templates in
# its headers (TESTS_OPTIMIZED) has that code compiled only in its tests: they keep the build's
# optimisation. In the clang builds each group has precompiled headers of its own, in the g++
# unity build the unoptimised tests alone (cmake/pch.cmake).
function(quorix_test_options target optimized)
  if(optimized)
    quorix_compile_options(${target})
  else()
    target_compile_options(${target} PRIVATE ${QUORIX_COMMON_WARNINGS} -O0)
    if(QUORIX_PCH_TESTS)
      target_precompile_headers(${target} REUSE_FROM quorix_pch_tests)
    endif()
  endif()
endfunction()

# quorix_package([NAME n] [DEPS targets...] [TEST_DEPS targets...] [FUZZ_DEPS targets...]
#                [TESTING files...] [TESTING_DEPS targets...] [TSAN] [TESTS_OPTIMIZED]
#                [TEST_TIMEOUT s])
#   DEPS       libraries the package uses (linked publicly)
#   TEST_DEPS  extra libraries of the package's tests
#   FUZZ_DEPS  extra libraries of the package's fuzz targets (cmake/fuzz.cmake)
#   TESTING    sources of the package's testing library <target>_testing, kept out of the
#              package's library. A test program links the testing libraries of its own package
#              and of the packages in its DEPS and TEST_DEPS.
#   TESTING_DEPS  extra libraries of the testing library (linked publicly, so its users get them)
#   TSAN       the package's tests also run in the ThreadSanitizer build (but for those that
#              QUORIX_TSAN_LEAVES_OUT names)
#   TESTS_OPTIMIZED  the package's tests keep the build's optimisation (see quorix_test_options)
function(quorix_package)
  cmake_parse_arguments(P "TSAN;TESTS_OPTIMIZED" "NAME;TEST_TIMEOUT"
                        "DEPS;TEST_DEPS;FUZZ_DEPS;TESTING;TESTING_DEPS"
                        ${ARGN})
  if(P_NAME)
    set(name ${P_NAME})
  else()
    quorix_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT P_TEST_TIMEOUT)
    set(P_TEST_TIMEOUT 120)
  endif()

  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(TRANSFORM P_TESTING PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(P_TESTING)
    list(REMOVE_ITEM all_sources ${P_TESTING})
  endif()
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(src MATCHES "_bench\\.cpp$" OR src MATCHES "/main\\.cpp$")
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(in_tsan_build FALSE)
  if(QUORIX_SANITIZE STREQUAL "thread")
    set(in_tsan_build TRUE)
  endif()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    quorix_compile_options(${name})
    if(in_tsan_build)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  if(QUORIX_TESTS AND P_TESTING)
    add_library(${name}_testing STATIC ${P_TESTING})
    target_link_libraries(${name}_testing PUBLIC ${name} ${P_TESTING_DEPS})
    quorix_compile_options(${name}_testing)
    set_target_properties(${name}_testing PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()

  if(QUORIX_TESTS AND test_sources AND (NOT in_tsan_build OR P_TSAN))
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock_main)
    foreach(dep IN ITEMS ${name} ${P_DEPS} ${P_TEST_DEPS})
      target_link_libraries(${name}_test PRIVATE $<TARGET_NAME_IF_EXISTS:${dep}_testing>)
    endforeach()
    quorix_test_options(${name}_test "${P_TESTS_OPTIMIZED}")
    set(filter "")
    list(FIND QUORIX_TSAN_LEAVES_OUT ${name} at)
    if(in_tsan_build AND at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(GET QUORIX_TSAN_LEAVES_OUT ${at} left_out)
      set(filter TEST_FILTER "-${left_out}")
    endif()
    gtest_discover_tests(${name}_test
      TEST_PREFIX "${name}."
      ${filter}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      # Death tests run in a freshly started copy of the test program: forking a process with
      # running threads would leave those threads behind.
      PROPERTIES TIMEOUT ${P_TEST_TIMEOUT} ENVIRONMENT GTEST_DEATH_TEST_STYLE=threadsafe)
  endif()

  # Fuzz targets: built in the fuzz build only (cmake/fuzz.cmake).
  if(fuzz_sources)
    quorix_fuzz_targets(${name} SOURCES ${fuzz_sources} DEPS ${P_FUZZ_DEPS})
  endif()
endfunction()

# quorix_program(name SOURCES files... DEPS targets... [INSTALL_DIR dir])
#   INSTALL_DIR  where `cmake --install` puts the program, below the prefix (default bin)
function(quorix_program name)
  cmake_parse_arguments(P "" "INSTALL_DIR" "SOURCES;DEPS" ${ARGN})
  if(NOT P_INSTALL_DIR)
    set(P_INSTALL_DIR bin)
  endif()
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  quorix_compile_options(${name})
  if(QUORIX_SANITIZE STREQUAL "thread")
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${P_INSTALL_DIR})
endfunction()

# quorix_bench(DEPS targets... [SMOKE_ARGS args...] [SMOKE_ENV name=value...] [SMOKE_TIMEOUT s]):
# the benchmark program bench_<dir> from the directory's *.cpp.
#   Where tests are built without a sanitizer, the test bench_<dir>.OneShortIteration runs the
#   program once, each benchmark for one iteration (unless it fixes its own count), with the
#   SMOKE_ARGS and SMOKE_ENV and QUORIX_BENCH_SMOKE=1 (under which a benchmark whose input is slow
#   to make takes a small one, bench/support/smoke.h), within SMOKE_TIMEOUT seconds (default
#   300); a benchmark that fails (SkipWithError) or does not end fails it. Figures come from
#   scripts/bench, never from it.
function(quorix_bench)
  cmake_parse_arguments(P "" "SMOKE_TIMEOUT" "DEPS;SMOKE_ARGS;SMOKE_ENV" ${ARGN})
  if(NOT P_SMOKE_TIMEOUT)
    set(P_SMOKE_TIMEOUT 300)
  endif()
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(QUORIX_SANITIZE)
    # The sanitizer builds run no benchmark: they compile them (clang's lock analysis checks every
    # file) and link none.
    add_library(bench_${dir} OBJECT ${sources})
  else()
    add_executable(bench_${dir} ${sources})
  endif()
  target_link_libraries(bench_${dir} PRIVATE ${P_DEPS} benchmark::benchmark_main)
  target_include_directories(bench_${dir} PRIVATE ${CMAKE_SOURCE_DIR})
  quorix_compile_options(bench_${dir})
  if(QUORIX_TESTS AND NOT QUORIX_SANITIZE)
    add_test(NAME bench_${dir}.OneShortIteration
             COMMAND bench_${dir} --benchmark_min_time=0.000001 ${P_SMOKE_ARGS})
    set_tests_properties(bench_${dir}.OneShortIteration PROPERTIES
      TIMEOUT ${P_SMOKE_TIMEOUT}
      FAIL_REGULAR_EXPRESSION "ERROR OCCURRED"
      ENVIRONMENT "QUORIX_BENCH_SMOKE=1;${P_SMOKE_ENV}")
  endif()
endfunction()

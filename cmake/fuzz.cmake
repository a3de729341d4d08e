# The fuzz targets (-DQUORIX_FUZZ=ON, in the AddressSanitizer build: scripts/test and scripts/fuzz
# configure build/asan so).
#
# Every *_fuzz.cpp file of a package is one libFuzzer target: it defines LLVMFuzzerTestOneInput
# and is linked with the package's library and the package's FUZZ_DEPS. The target's name is the
# package's target name and the file's stem (pkg/quorix/proto/decode_fuzz.cpp ->
# quorix_proto_decode_fuzz), its program is bin/<name> in the build tree, and its seed corpus is
# the directory testdata/<stem>/ beside the file. The targets run under AddressSanitizer and
# UndefinedBehaviorSanitizer, as the whole build does, and share its libraries with the tests:
# the code (every target but the unoptimised tests, QUORIX_CODE_OPTIONS) is instrumented for
# libFuzzer's coverage, which in the test programs only calls the sanitizer runtime's empty hooks.
# The custom target "fuzz_targets" builds the fuzz targets and the libraries they use, nothing
# else; the build's default target builds none of them. fuzz-targets.tsv in the build tree lists
# every target with its program and seed corpus, one per line, for scripts/fuzz.
#
# In the other builds *_fuzz.cpp files are not compiled.

option(QUORIX_FUZZ "Build the libFuzzer targets (in the AddressSanitizer build)" OFF)

set(QUORIX_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/fuzz-targets.tsv)
set(QUORIX_CODE_OPTIONS "")

if(QUORIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT QUORIX_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "QUORIX_FUZZ goes with clang and QUORIX_SANITIZE=address "
                        "(CMAKE_CXX_COMPILER=clang++-19), as scripts/lib/configure asan sets them")
  endif()
  set(QUORIX_CODE_OPTIONS -fsanitize=fuzzer-no-link)
  add_custom_target(fuzz_targets)
  file(WRITE ${QUORIX_FUZZ_MANIFEST} "")
endif()

# quorix_fuzz_targets(<package target> SOURCES files... DEPS targets...)
function(quorix_fuzz_targets package)
  if(NOT QUORIX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  foreach(src IN LISTS F_SOURCES)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${package}_${stem})
    add_executable(${target} EXCLUDE_FROM_ALL ${src})
    target_link_libraries(${target} PRIVATE ${package} ${F_DEPS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    quorix_compile_options(${target})
    add_dependencies(fuzz_targets ${target})
    file(APPEND ${QUORIX_FUZZ_MANIFEST}
         "${target}\t${CMAKE_BINARY_DIR}/bin/${target}\t${CMAKE_CURRENT_SOURCE_DIR}/testdata/${stem}\n")
  endforeach()
endfunction()

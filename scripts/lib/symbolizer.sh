# Sourced by the scripts that run programs built by clang with a sanitizer: their stack traces
# name functions and lines with LLVM's symbolizer when it is installed, else with binutils'
# addr2line (clang's runtime finds neither by itself).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  if [ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then
    export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
  else
    export ASAN_SYMBOLIZER_PATH=/usr/bin/addr2line
  fi
fi

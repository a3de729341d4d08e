# Sourced by the scripts that run programs built by clang with a sanitizer (the ASan, TSan and
# fuzz builds): their stack traces name functions and lines with LLVM's symbolizer when it is
# installed, else with binutils' addr2line (clang's runtimes find neither by themselves).
if [ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then
  quorix_symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
else
  quorix_symbolizer=/usr/bin/addr2line
fi
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$quorix_symbolizer}
export TSAN_SYMBOLIZER_PATH=${TSAN_SYMBOLIZER_PATH:-$quorix_symbolizer}
unset quorix_symbolizer

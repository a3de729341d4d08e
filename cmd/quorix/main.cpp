// The tool `quorix`.
#include <string>
#include <vector>

#include "cmd/quorix/entry.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"

// Registers the key-value backend before Main runs, then passes only the arguments after the
// program name.
int main(int argc, char** argv) {
  quorix::keyvalue::fendrake_kv::Register();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quorix::tool::Main(args);
}

/*
 * Keeps the completion functions in one mutex-guarded map from name to body, seeded with the
 * cluster names function. Func renders them all as bash text in name order.
 */
#include "pkg/quorix/commandline/bashcomp/bashcomp.h"

#include <map>

#include "pkg/base/mutex.h"

namespace quorix::commandline::bashcomp {

namespace {

struct Registry {
  base::Mutex mu;
  std::map<std::string, std::string> funcs GUARDED_BY(mu);

  Registry() {
    funcs[kClusterNamesFunc] =
        "\tlocal name\n"
        "\tCOMPREPLY=()\n"
        "\twhile IFS= read -r name; do\n"
        "\t\t[[ $name == \"$cur\"* ]] && COMPREPLY+=(\"$(printf '%q' \"$name\")\")\n"
        "\tdone < <(command ls /etc/fendrake/clusters 2>/dev/null)";
  }
};

Registry& registry() {
  // Allocated once and never destroyed, so it stays usable from other static initializers and
  // during exit.
  static Registry* const r = new Registry();
  return *r;
}

}  // namespace

void Add(const std::string& name, const std::string& body) {
  Registry& r = registry();
  base::MutexLock lk(r.mu);
  r.funcs[name] = body;
}

std::string Func() {
  Registry& r = registry();
  base::MutexLock lk(r.mu);
  std::string out;
  for (const auto& [name, body] : r.funcs) {
    out += name + "()\n{\n" + body + "\n}\n\n";
  }
  return out;
}

}  // namespace quorix::commandline::bashcomp

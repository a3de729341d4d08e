#include "pkg/quorix/enumerate/enumerate.h"

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/strings.h"

namespace quorix::enumerate {

namespace {

// The scripts' outputs. A reader may outlive the run when the context ends, so it is shared
// with the handlers and guarded.
struct Output {
  base::Mutex mu;
  std::string buf GUARDED_BY(mu);
  base::Error readErr GUARDED_BY(mu);
};

}  // namespace

base::Result<proto::Resources> EnumerateResources(const base::Context& ctx,
                                                  scripting::Interface& scripts) {
  auto out = std::make_shared<Output>();
  auto handler = [out](base::Reader& r) {
    size_t kept;
    {
      base::MutexLock lk(out->mu);
      kept = out->buf.size();
    }
    // The outputs of all scripts of the run together are kept up to the limit.
    base::LimitedReader limited(r, scripting::kListOutputLimit, "enumerate script output", kept);
    char chunk[4096];
    for (;;) {
      base::Result<size_t> n = limited.Read(chunk, sizeof chunk);
      base::MutexLock lk(out->mu);
      if (!n) {
        out->readErr = n.error();
        return;
      }
      if (*n == 0) {
        return;
      }
      out->buf.append(chunk, *n);
    }
  };
  if (base::Error err = scripts.RunAll(
          ctx, "enumerate",
          {scripting::WithEnvironment({"OUTPUT_FD=1"}), scripting::WithOutputHandler(handler)})) {
    return base::Fail(err);
  }

  std::string text;
  {
    base::MutexLock lk(out->mu);
    if (out->readErr) {
      return base::Fail(out->readErr);
    }
    text = out->buf;
  }

  const std::vector<std::string> lines = base::Split(text, "\n");
  proto::Resources resources;
  for (size_t i = 0; 3 * i + 3 < lines.size(); ++i) {
    const std::string& prio = lines[3 * i];
    int64_t priority = 0;
    if (!prio.empty()) {
      base::Result<int64_t> p = base::ParseInt(prio, 64);
      if (!p) {
        return base::Fail(p.error());
      }
      priority = *p;
    }
    proto::ClusterResource res;
    res.Priority = priority;
    res.Path = lines[3 * i + 2];
    resources.insert_or_assign(lines[3 * i + 1], std::move(res));
  }
  return resources;
}

}  // namespace quorix::enumerate

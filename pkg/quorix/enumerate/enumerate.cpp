#include "pkg/quorix/enumerate/enumerate.h"

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace quorix::enumerate {

namespace {

constexpr char kIncomplete[] = "\"enumerate\" script output ends in an incomplete record";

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

  // A last line without its "\n" is a line all the same.
  if (text.ends_with('\n')) text.pop_back();
  const std::vector<std::string> lines = text.empty() ? std::vector<std::string>{} : base::Split(text, "\n");
  const size_t complete = lines.size() - lines.size() % 3;
  proto::Resources resources;
  for (size_t i = 0; i < complete; i += 3) {
    const std::string& prio = lines[i];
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
    res.Path = lines[i + 2];
    resources.insert_or_assign(lines[i + 1], std::move(res));
  }
  // A record cut short would leave a listed resource unprotected without a word.
  if (complete + 1 == lines.size()) {
    return base::Fail(base::Errorf("{}: the priority line {} is not followed by a resource id and a path",
                                   kIncomplete, base::Quote(lines[complete])));
  }
  if (complete + 2 == lines.size()) {
    return base::Fail(base::Errorf("{}: resource {} has no path", kIncomplete, base::Quote(lines[complete + 1])));
  }
  return resources;
}

}  // namespace quorix::enumerate

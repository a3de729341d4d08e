#include "pkg/quorix/enumerate/enumerate.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/quorix/proto/names.h"

namespace quorix::enumerate {

namespace {

constexpr char kOutput[] = "\"enumerate\" script output";
constexpr char kIncomplete[] = "\"enumerate\" script output ends in an incomplete record";

// What makes a listed id or path unfit to be registered as it is (the master refuses control
// characters, and the store's encoding would replace invalid bytes), or nothing.
const char* unfit(std::string_view s) {
  if (proto::HasControlCharacter(s)) {
    return "holds a control character";
  }
  for (std::string_view rest = s; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (r.rune == base::kRuneError && r.size == 1) {
      return "is not valid UTF-8";
    }
    rest.remove_prefix(r.size);
  }
  return nullptr;
}

// The record of the three lines, or why it cannot be taken. resources holds the earlier records.
base::Error takeRecord(const std::string& prio, const std::string& id, const std::string& path,
                       proto::Resources& resources) {
  int64_t priority = 0;
  if (!prio.empty()) {
    base::Result<int64_t> p = base::ParseInt(prio, 64);
    if (!p) {
      return base::Errorf("{}: the priority line {} of resource {} is not an integer from {} to {}", kOutput,
                          base::Quote(prio), base::Quote(id), INT64_MIN, INT64_MAX);
    }
    priority = *p;
  }
  if (const char* why = unfit(id)) {
    return base::Errorf("{}: resource id {} {}", kOutput, base::Quote(id), why);
  }
  if (const char* why = unfit(path)) {
    return base::Errorf("{}: the path {} of resource {} {}", kOutput, base::Quote(path), base::Quote(id), why);
  }
  // Two paths for one id: which one holds the resource is not for the tool or the master to guess.
  if (auto it = resources.find(id); it != resources.end()) {
    return base::Errorf("{}: resource {} is listed twice (paths {} and {})", kOutput, base::Quote(id),
                        base::Quote(it->second.Path), base::Quote(path));
  }
  proto::ClusterResource res;
  res.Priority = priority;
  res.Path = path;
  resources.emplace(id, std::move(res));
  return {};
}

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
    if (base::Error err = takeRecord(lines[i], lines[i + 1], lines[i + 2], resources)) {
      return base::Fail(err);
    }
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

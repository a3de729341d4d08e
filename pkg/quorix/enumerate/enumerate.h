// What a node runs, as its "enumerate" scripts list it.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/quorix/proto/state.h"
#include "pkg/scripting/scripting.h"

namespace quorix::enumerate {

// Runs the "enumerate" scripts with OUTPUT_FD=1 in their environment (by the runner's default
// rule: the prefixed scripts until one succeeds, then the base script) and reads the resources
// from their standard output, the outputs of every script that ran, failed ones included, taken
// together in the order they ran.
//
// The output is a sequence of records of three lines, each ended by "\n": the priority (a signed
// 64-bit decimal integer with an optional sign, or an empty line for 0), the resource id and the
// path. Lines are taken as they are: blanks belong to the id or the path and make a priority
// fail. The last line counts also without its "\n".
//
// A list that cannot be registered as it stands fails as a whole, naming the resource and what is
// wrong, so that nothing is registered other than the scripts meant. The first faulty record,
// in the order of the output, is told:
//   "\"enumerate\" script output: the priority line %q of resource %q is not an integer from
//   -9223372036854775808 to 9223372036854775807";
//   "...: resource id %q holds a control character" (a byte below 0x20, DEL, U+0080 to U+009F; a
//   carriage return too), "...: resource id %q is not valid UTF-8", and the same of the path as
//   "...: the path %q of resource %q ...";
//   "...: resource %q is listed twice (paths %q and %q)", also when the paths are the same.
// Output that ends in an incomplete record (one or two lines after the last whole one) fails,
// naming what is missing: "\"enumerate\" script output ends in an incomplete record: resource %q
// has no path", or "...: the priority line %q is not followed by a resource id and a path".
//
// The outputs together are kept up to scripting::kListOutputLimit: more is the read failure
// "enumerate script output exceeds the limit of <limit> bytes". The runner's error comes first,
// then a failure to read an output, then a faulty record, then an incomplete last record; each
// gives no map.
base::Result<proto::Resources> EnumerateResources(const base::Context& ctx,
                                                  scripting::Interface& scripts);

}  // namespace quorix::enumerate

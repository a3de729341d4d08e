// Conversions between the file groups of problem-report requests and signatures or policies.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/problemreport/policy.h"
#include "pkg/problemreport/signature/signature.h"
#include "pkg/quorix/proto/messages.h"

namespace quorix::proto::pr {

const base::Error& errEmpty();                     // "file group is empty"
const base::Error& errNoPolicy();                  // "policy is not specified"
const base::Error& errMultiplePolicies();          // "only one policy must be specified"
const base::Error& errNoTimestampParser();         // "timestamp parser is not specified"
const base::Error& errMultipleTimestampParsers();  // "only one timestamp parser must be specified"
const base::Error& errNoComparator();              // "filename comparator is not specified"
const base::Error& errMultipleComparators();       // "only one filename comparator must be specified"

// The selection policy of a received file group (null: "file group is empty"). A latest-filename
// count of 0 counts as 1. The glob pattern is not checked here: the caller collects with it.
// Errors of the signature's policy builders pass through unchanged.
base::Result<std::unique_ptr<problemreport::Policy>> ToPolicy(const FileGroup* group);

// A file group that selects the signature's files whose content overlaps the `before` before
// `ts`. Its timestamp parser is always present (empty when the signature has no content).
FileGroup ToExactContentGroup(const problemreport::signature::Signature& sig, base::Time ts, base::Duration before);

// A file group that selects the signature's newest `count` files.
FileGroup ToLatestFilenameGroup(const problemreport::signature::Signature& sig, uint64_t count);

}  // namespace quorix::proto::pr

/*
 * Converts between the file groups carried in problem-report requests and the problemreport
 * signature and policy objects. ToPolicy checks that the group chooses exactly one policy and,
 * inside it, exactly one timestamp parser or comparator. It then copies the choice into a
 * Signature and passes that to the matching builder, whose errors are returned as they are. The
 * two group builders work the other way, filling a group from a signature so that ToPolicy on the
 * receiving side can rebuild it. Refusals are shared error objects created on first use.
 */
#include "pkg/quorix/proto/pr/pr.h"

#include <limits>

namespace quorix::proto::pr {

namespace sig = problemreport::signature;

// Each refusal is a function-local static, built once on the first call and returned by reference
// as the same object afterwards.
#define PR_ERROR(name, text)                          \
  const base::Error& name() {                         \
    static const base::Error e = base::NewError(text); \
    return e;                                         \
  }
PR_ERROR(errEmpty, "file group is empty")
PR_ERROR(errNoPolicy, "policy is not specified")
PR_ERROR(errMultiplePolicies, "only one policy must be specified")
PR_ERROR(errNoTimestampParser, "timestamp parser is not specified")
PR_ERROR(errMultipleTimestampParsers, "only one timestamp parser must be specified")
PR_ERROR(errNoComparator, "filename comparator is not specified")
PR_ERROR(errMultipleComparators, "only one filename comparator must be specified")
#undef PR_ERROR

base::Result<std::unique_ptr<problemreport::Policy>> ToPolicy(const FileGroup* group) {
  // The checks run in a fixed order: null group, then no policy (a record with neither choice
  // counts as none), then both choices. The tests pin this order.
  if (group == nullptr) return base::Fail(errEmpty());
  if (!group->Policy || (!group->Policy->ExactContent && !group->Policy->LatestFilename)) {
    return base::Fail(errNoPolicy());
  }
  const FileGroupPolicy& p = *group->Policy;
  if (p.ExactContent && p.LatestFilename) return base::Fail(errMultiplePolicies());

  sig::Signature s;
  s.GlobPattern = group->GlobPattern;
  s.PathRegexp = group->PathRegexp;

  if (p.ExactContent) {
    const ExactContentPolicy& ec = *p.ExactContent;
    // The parser is optional. Without it, s.Content stays empty. With it, exactly one of plain or
    // JSON must be set, and an empty parser record is refused.
    if (ec.TimestampParser) {
      const TimestampParser& tp = *ec.TimestampParser;
      if (!tp.Plain && !tp.JSON) return base::Fail(errNoTimestampParser());
      if (tp.Plain && tp.JSON) return base::Fail(errMultipleTimestampParsers());
      if (tp.Plain) {
        s.Content.PlainText = sig::PlainTextContent{tp.Plain->TimestampRegexp, tp.Plain->TimestampFormat};
      } else {
        s.Content.JSON = sig::JSONContent{tp.JSON->TimestampFieldName, tp.JSON->TimestampFormat};
      }
    }
    // s is passed by address. Whatever the builder returns, including its own errors such as an
    // invalid path regexp, becomes the result.
    return sig::NewExactFileContentPolicy(&s, ec.Timestamp, ec.Before);
  }

  const LatestFilenamePolicy& lf = *p.LatestFilename;
  // A missing comparator and an empty comparator record produce the same refusal.
  if (!lf.Comparator || (!lf.Comparator->Number && !lf.Comparator->FixedLengthDate)) {
    return base::Fail(errNoComparator());
  }
  if (lf.Comparator->Number && lf.Comparator->FixedLengthDate) return base::Fail(errMultipleComparators());
  s.Filename.Number = lf.Comparator->Number;
  s.Filename.FixedDate = lf.Comparator->FixedLengthDate;
  // A count of 0 becomes 1. A count of 2^63 is clamped to 2^63-1, so the cast to int64_t stays
  // positive.
  uint64_t count = lf.Count == 0 ? 1 : lf.Count;
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) count = std::numeric_limits<int64_t>::max();
  return sig::NewLatestFilenamePolicy(&s, static_cast<int64_t>(count));
}

FileGroup ToExactContentGroup(const sig::Signature& s, base::Time ts, base::Duration before) {
  TimestampParser tp;
  if (s.Content.PlainText) {
    tp.Plain = PlainTimestampParser{s.Content.PlainText->TimestampRegexp, s.Content.PlainText->TimestampFormat};
  } else if (s.Content.JSON) {
    tp.JSON = JSONTimestampParser{s.Content.JSON->TimestampFieldName, s.Content.JSON->TimestampFormat};
  }
  ExactContentPolicy ec;
  // tp is assigned even when the signature has no content, so the group always carries a parser
  // record. An empty one comes back from ToPolicy as "timestamp parser is not specified".
  ec.TimestampParser = std::move(tp);
  ec.Timestamp = ts;
  ec.Before = before;
  FileGroup g;
  g.GlobPattern = s.GlobPattern;
  g.PathRegexp = s.PathRegexp;
  g.Policy = FileGroupPolicy{};
  g.Policy->ExactContent = std::move(ec);
  return g;
}

FileGroup ToLatestFilenameGroup(const sig::Signature& s, uint64_t count) {
  LatestFilenamePolicy lf;
  // Both comparator flags are copied as they are. The count is not adjusted here, so 0 becomes 1
  // only when ToPolicy reads the group back.
  lf.Comparator = NameComparator{s.Filename.Number, s.Filename.FixedDate};
  lf.Count = count;
  FileGroup g;
  g.GlobPattern = s.GlobPattern;
  g.PathRegexp = s.PathRegexp;
  g.Policy = FileGroupPolicy{};
  g.Policy->LatestFilename = std::move(lf);
  return g;
}

}  // namespace quorix::proto::pr

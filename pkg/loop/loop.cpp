/*
 * Supplies the filter every Guard starts with, deferring to base::IsContextError.
 */
#include "pkg/loop/loop.h"

namespace quorix::loop {

bool DefaultFatalErrorFilter(const base::Error& err) { return base::IsContextError(err); }

}  // namespace quorix::loop

/*
 * Builds tool errors that carry an exit code.
 */
#include "pkg/quorix/commandline/clierror/clierror.h"

namespace quorix::commandline::clierror {

base::Error NewError(int code, std::string s) { return base::MakeError<Error>(code, std::move(s)); }

}  // namespace quorix::commandline::clierror

/*
 * Wraps status codes of the fendrake library as base::Error values whose text joins the number
 * with tqs_strerror's text; HasCode tells whether an error carries one such code.
 */
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"

#include <fmt/core.h>

#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::tqserr {

std::string Error::text() const {
  return fmt::format("tqs error {}: {}", code_, tqs_strerror(code_));
}

base::Error New(uint32_t code) { return base::MakeError<Error>(code); }

bool HasCode(const base::Error& err, uint32_t code) {
  const Error* e = err.As<Error>();
  // As returns null for any other error type and for an empty Error, so both give false.
  return e != nullptr && e->code() == code;
}

}  // namespace quorix::tqs_io::tqserr

/*
 * Turns 16 random bytes from libuuid into 36 lower-case characters; the buffer holds them and the
 * closing NUL.
 */
#include "pkg/base/uuid.h"

#include <uuid/uuid.h>

namespace quorix::base {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace quorix::base

// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace quorix::base {

// A new random UUID in canonical lower-case form: xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx.
std::string NewUUID();

}  // namespace quorix::base

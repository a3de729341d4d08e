// Select lives with the channels; this header is the name callers look for.
#pragma once

#include "pkg/base/chan.h"

#include "pkg/base/refuse_threads.h"

#include <cstddef>

#include <gtest/gtest.h>

namespace quorix::base::testing {

RefuseNewThreads::RefuseNewThreads() {
  EXPECT_EQ(::pthread_getattr_default_np(&old_), 0);
  pthread_attr_t huge;
  ::pthread_attr_init(&huge);
  EXPECT_EQ(::pthread_attr_setstacksize(&huge, std::size_t(1) << 47), 0);
  EXPECT_EQ(::pthread_setattr_default_np(&huge), 0);
  ::pthread_attr_destroy(&huge);
}

RefuseNewThreads::~RefuseNewThreads() {
  ::pthread_setattr_default_np(&old_);
  ::pthread_attr_destroy(&old_);
}

}  // namespace quorix::base::testing

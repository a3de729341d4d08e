/*
 * Defines pthread_create and pthread_join for the whole program. Each checks the shared atomics
 * set by the guard classes, then passes the call on, to a sanitizer's interceptor when one is
 * linked and otherwise to the next definition found by dlsym. The guards set their state before
 * they turn it on, and clear it in their destructors.
 */
#include "pkg/base/refuse_threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

// A sanitizer's runtime stands in for these functions itself; when it is linked, the calls go on
// to it, so that it still sees every thread. Otherwise they go on to the C library.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));
extern "C" int __interceptor_pthread_join(pthread_t, void**) __attribute__((weak));

namespace {

// These are shared by the replacement functions on every thread and the guard objects, so they are
// atomics.
std::atomic<bool> refusing{false};
std::atomic<int> allowedLeft{0};
std::atomic<int> refused{0};
// Points at the live OnThreadJoined's hook_, or is null when none exists.
std::atomic<const std::function<void()>*> joinHook{nullptr};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinFn = int (*)(pthread_t, void**);

CreateFn nextCreate() {
  // The static local resolves the next function once, on first use. A linked weak interceptor is
  // non-null and is preferred over the C library.
  static const CreateFn next = __interceptor_pthread_create != nullptr
                                   ? &__interceptor_pthread_create
                                   : reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

JoinFn nextJoin() {
  static const JoinFn next = __interceptor_pthread_join != nullptr
                                 ? &__interceptor_pthread_join
                                 : reinterpret_cast<JoinFn>(::dlsym(RTLD_NEXT, "pthread_join"));
  return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  // fetch_sub returns the value before it. With allowed=2, the first two creations see 2 and 1 and
  // go through; later ones see 0 or less and are refused. The counter is not touched while
  // refusing is false.
  if (refusing.load() && allowedLeft.fetch_sub(1) <= 0) {
    refused.fetch_add(1);
    // pthread functions report errors through their return value, not through errno.
    return EAGAIN;
  }
  return nextCreate()(thread, attr, start, arg);
}

extern "C" int pthread_join(pthread_t thread, void** result) {
  const int rc = nextJoin()(thread, result);
  // The hook runs only after a successful join, on the joining thread.
  if (const std::function<void()>* hook = joinHook.load(); rc == 0 && hook != nullptr) {
    (*hook)();
  }
  return rc;
}

namespace quorix::base::testing {

RefuseNewThreads::RefuseNewThreads(int allowed) {
  EXPECT_NE(nextCreate(), nullptr);
  refused.store(0);
  // The counters are set before refusing turns on, so the first refusing pthread_create already
  // sees them.
  allowedLeft.store(allowed);
  // exchange returns the previous flag, so a second live guard is reported as a test failure.
  EXPECT_FALSE(refusing.exchange(true)) << "threads are refused already";
}

RefuseNewThreads::~RefuseNewThreads() { refusing.store(false); }

int RefuseNewThreads::Refused() const { return refused.load(); }

OnThreadJoined::OnThreadJoined(std::function<void()> hook) : hook_(std::move(hook)) {
  EXPECT_NE(nextJoin(), nullptr);
  // The stored pointer is to this object's hook_. Copying is deleted and the destructor clears the
  // pointer, so it never outlives the object.
  EXPECT_EQ(joinHook.exchange(&hook_), nullptr) << "a join hook is set already";
}

OnThreadJoined::~OnThreadJoined() { joinHook.store(nullptr); }

}  // namespace quorix::base::testing

/*
 * Tests the loop wrapper's lifecycle by posting a job that records the thread it ran on and that
 * thread's name, then checking the loop's state through Stop, Wait, Free, Terminate and
 * destruction.
 */
#include "kestrand-core/tqs/tqs_io/event_loop/event_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "pkg/base/signal.h"

namespace quorix::tqs_io::event_loop {
namespace {

struct JobRecord {
  std::thread::id thread;
  std::string name;
  base::Signal done = base::Signal::Make();
};

// Runs on the loop thread; closes the signal last so the test reads the record only after both
// fields are set.
void RecordJob(void* arg) {
  auto* r = static_cast<JobRecord*>(arg);
  r->thread = std::this_thread::get_id();
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  r->name = name;
  r->done.Close();
}

TEST(TqsEventLoop, Lifecycle) {
  auto loop = New();
  ASSERT_NE(loop, nullptr);
  ASSERT_NE(loop->CPtr(), nullptr);
  EXPECT_FALSE(loop->IsRunning());

  ASSERT_TRUE(loop->Start("fendrake backend"));
  // A second Start on a started process fails.
  EXPECT_FALSE(loop->Start("again"));
  JobRecord r;
  tqs_call_in_job(loop->CPtr(), RecordJob, &r);
  r.done.Wait();
  EXPECT_NE(r.thread, std::this_thread::get_id());
  EXPECT_EQ(r.name, "fendrake backen");  // thread names hold 15 bytes
  EXPECT_TRUE(loop->IsRunning());

  loop->Stop();
  loop->Wait();
  EXPECT_FALSE(loop->IsRunning());
  loop->Free();
  EXPECT_EQ(loop->CPtr(), nullptr);
  EXPECT_FALSE(loop->IsRunning());
}

TEST(TqsEventLoop, TerminateEndsARunningLoop) {
  auto loop = New();
  ASSERT_NE(loop, nullptr);
  ASSERT_TRUE(loop->Start("t"));
  JobRecord r;
  tqs_call_in_job(loop->CPtr(), RecordJob, &r);
  r.done.Wait();
  // Terminate is called on a running loop without Stop or Wait.
  loop->Terminate();
  EXPECT_EQ(loop->CPtr(), nullptr);
  EXPECT_FALSE(loop->IsRunning());
}

TEST(TqsEventLoop, DestroyedWithoutFree) {
  // A running loop that nobody freed is ended and released with its owner.
  auto loop = New();
  ASSERT_NE(loop, nullptr);
  ASSERT_TRUE(loop->Start("t"));
  // Resetting runs the destructor, which sees a non-null handle and calls Free.
  loop.reset();
}

}  // namespace
}  // namespace quorix::tqs_io::event_loop

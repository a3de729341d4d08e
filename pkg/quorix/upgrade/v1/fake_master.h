// A stand-in for the HA master in tests of the post-upgrade join: it takes every request that is
// written into an outbox of the store and answers it as it was told.
//
// Threads: its own task takes the requests; Requests and WaitForRequests are safe from any thread.
#pragma once

#include <memory>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/proto/messages.h"

namespace quorix::upgrade::v1::testing {

class FakeMaster {
 public:
  enum class Answer {
    Apply,   // the request is checked and applied to the stored state, then its key is emptied and deleted
    Refuse,  // the key is emptied and deleted, nothing else
    None,    // the request stays
  };
  // Starts taking the requests written from now on.
  FakeMaster(std::shared_ptr<keyvalue::Interface> client, Answer answer);
  // Stops.
  ~FakeMaster();
  FakeMaster(const FakeMaster&) = delete;
  FakeMaster& operator=(const FakeMaster&) = delete;

  // The requests taken so far, in order.
  std::vector<proto::OutboxMessage> Requests() const;
  // Waits (at most 30 s) until n requests were taken; whether they were.
  bool WaitForRequests(size_t n) const;

 private:
  void take(const std::string& key, const std::string& value);

  std::shared_ptr<keyvalue::Interface> client_;
  const Answer answer_;
  base::CancelFunc cancel_;
  std::unique_ptr<keyvalue::Watcher> watcher_;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::vector<proto::OutboxMessage> requests_ GUARDED_BY(mu_);
  base::Task task_;  // last: joined before the rest goes
};

}  // namespace quorix::upgrade::v1::testing

// A configuration monitor for tests, in the library quorix_config_global_testing, which only test
// programs link.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/mutex.h"
#include "pkg/quorix/config/global/global.h"

namespace quorix::config::global::testing {

// Holds the defaults until the test changes a value; Start and Stop do nothing. A change made with
// Set goes to the subscribers of its parameter at once, without waiting: each subscriber's queue
// holds `capacity` changes, so the test never waits for them. With capacity 0 every queue is a
// hand-off, and the test hands events over with Deliver: a second delivery proves that the
// subscriber applied the first one. It records the calls of the monitor's interface in order.
// Any thread may call it; only Deliver waits.
class FakeMonitor : public Monitor {
 public:
  explicit FakeMonitor(size_t capacity = 16);

  base::Error Start(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client) override;
  void Stop() override;
  base::Chan<Event> Subscribe(std::vector<Param> params = {}) override;
  void Unsubscribe(const base::Chan<Event>& ch) override;
  global::Value Value(Param p) override;

  // Changes an unsigned parameter and tells its subscribers.
  void Set(Param p, uint64_t v);
  // Sets the value without telling anybody (the value before any subscriber exists).
  void SetQuietly(Param p, global::Value v);
  void SetQuietly(Param p, uint64_t v) { SetQuietly(p, global::Value::OfUint(v)); }
  // Each of the next reads of p still gives the value of the moment; right after it p changes to
  // the next of these values.
  void SetAfterReads(Param p, std::vector<uint64_t> values);
  // Hands the event to the newest subscriber, waiting up to 30 s of real time for it to take it;
  // false when there is none, its queue is closed or the time passed.
  bool Deliver(Event ev);

  size_t Subscribers() const;
  // How many values were read so far.
  size_t Reads() const;
  // The calls so far: "Subscribe", "Unsubscribe" and "Value <NAME>".
  std::vector<std::string> Calls() const;

 private:
  struct Sub {
    std::vector<Param> params;
    base::Chan<Event> ch;
  };
  void storeLocked(Param p, const global::Value& v) REQUIRES(mu_);
  // Stores the value and tells the subscribers of p.
  void setLocked(Param p, uint64_t v) REQUIRES(mu_);

  const size_t capacity_;
  mutable base::Mutex mu_;
  Config config_ GUARDED_BY(mu_);
  std::map<Param, std::vector<uint64_t>> afterRead_ GUARDED_BY(mu_);
  std::vector<Sub> subs_ GUARDED_BY(mu_);
  size_t reads_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace quorix::config::global::testing

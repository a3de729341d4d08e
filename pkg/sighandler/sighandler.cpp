/*
 * New starts a task that waits on a one-slot signal queue and a stop signal, calling the handler
 * for each signal taken; only then is the queue subscribed to the dispatcher. Uninstall closes the
 * stop signal, waits until the task has unsubscribed and announced its end, then joins it.
 */
#include "pkg/sighandler/sighandler.h"

#include <optional>
#include <utility>

#include "pkg/base/select.h"

namespace quorix::sighandler {

std::unique_ptr<Sighandler> New(Handler handler, std::vector<int> signals) {
  std::unique_ptr<Sighandler> h(new Sighandler());
  h->donech_ = base::Signal::Make();
  h->stoppedch_ = base::Signal::Make();
  // Capacity 1 is the queue's single slot for an undelivered signal.
  const base::Chan<int> sigch(1);
  const uint64_t id = detail::NewSubscriptionId();

  h->task_.Start([id, sigch, donech = h->donech_, stoppedch = h->stoppedch_, handler = std::move(handler)] {
    // However the task ends: first the subscription, then the news that it has ended.
    struct OnExit {
      uint64_t id;
      base::Signal stopped;
      ~OnExit() {
        detail::Unsubscribe(id);
        stopped.Close();
      }
    } on_exit{id, stoppedch};
    for (;;) {
      std::optional<int> signo;
      bool done = false;
      base::Select()
          .Recv<int>(sigch, [&](std::optional<int> v) { signo = v; })
          .OnSignal(donech, [&] { done = true; })
          .Wait();
      if (done) {
        return;
      }
      // An empty value from the queue calls no handler.
      if (signo) {
        handler(*signo);
      }
    }
  });
  detail::Subscribe(id, signals, sigch);
  return h;
}

void Sighandler::Uninstall() {
  donech_.Close();
  stoppedch_.Wait();
  task_.Join();
}

Sighandler::~Sighandler() {
  // Skips a second Uninstall after an explicit one.
  if (task_.Running()) {
    Uninstall();
  }
}

}  // namespace quorix::sighandler

// The basic faults of the fault runs (family "basic", chaos_run.h): node crashes and returns, kills
// of the HA master's daemon, moves of the storage master (chaos_run.cpp's moveMaster), network cuts
// and heals, scripts that hang for a while (the system has no time-out of its own for a script:
// they end by themselves), and faults of the stand-in's requests (errors answered in place of the
// store and delayed requests, each for a few matching requests).
#include <fmt/core.h>

#include "tests/e2e/chaos_run.h"

namespace quorix::e2e::chaos {

// A node crashes; when it held the storage master, that moves.
void run::crashOne() {
  auto up = nodesWhere([&](int i) { return !down_[i] && !cut_[i]; });
  if (up.size() < 2) return;
  Node& n = c_->node(pick(up));
  crash(n);
  if (n.index() == master_) moveMaster();
}

// A crashed node returns.
void run::returnOne() {
  auto down = nodesWhere([&](int i) { return down_[i] && !cut_[i]; });
  if (down.empty()) return;
  returns(c_->node(pick(down)));
}

// The HA master's daemon is killed; its supervisor starts it again.
void run::killMaster() {
  if (down_[master_] || !c_->node(master_).Running()) return;
  restart(c_->node(master_), true);
  note("master daemon kill", "node" + std::to_string(master_) + " master daemon killed");
}

// A node is cut off from the store, or a cut node is let in again.
void run::cutOrHeal() {
  auto cutOff = nodesWhere([&](int i) { return cut_[i]; });
  if (!cutOff.empty() && rng_() % 2 == 0) {
    Node& n = c_->node(pick(cutOff));
    heal(n);
    note("", n.hostname() + " healed");
    return;
  }
  auto up = nodesWhere([&](int i) { return !down_[i] && !cut_[i] && i != master_; });
  if (up.empty()) return;
  Node& n = c_->node(pick(up));
  cut(n);
  note("network cut", n.hostname() + " cut off");
}

// A script of a node hangs for a while, the next time it runs.
void run::hangScript() {
  static constexpr const char* kNames[] = {"relocate", "schedule", "unregister", "revoke", "node_crash", "notify"};
  Node& n = c_->node(1 + static_cast<int>(rng_() % c_->nodes().size()));
  const std::string name = kNames[rng_() % std::size(kNames)];
  const int seconds = 5 + static_cast<int>(rng_() % 11);
  hang(n, name, seconds);
  note("hanging script", fmt::format("{}: {} hangs {} s", n.hostname(), name, seconds));
}

// The stand-in answers a few requests with an error, or delays them: of any node, or of one.
// An error counts toward the failover's bound only where it ends a master loop (the master's
// records: Invariants::MasterEnded); a delay counts whatever it meets.
void run::storeFault() {
  static constexpr const char* kOps[] = {"put", "get", "range", "watch", "delete"};
  static constexpr int kCodes[] = {4, 5, 10, 13, 200};
  Cluster& c = *c_;
  std::vector<std::string> args;
  if (rng_() % 2 == 0) {
    args = {"inject", std::to_string(kCodes[rng_() % std::size(kCodes)])};
  } else {
    args = {"delay", std::to_string(100 + rng_() % 2900)};
  }
  args.push_back(std::string("op=") + kOps[rng_() % std::size(kOps)]);
  if (rng_() % 2 == 0) args.push_back("from=" + c.node(1 + static_cast<int>(rng_() % c.nodes().size())).address());
  const int count = 1 + static_cast<int>(rng_() % 3);
  args.push_back("count=" + std::to_string(count));
  if (auto r = c.Ctl(args); !r) {
    faults_.push_back(r.error().text());
    return;
  }
  if (args[0] == "delay") inv_->Delayed(count * std::chrono::milliseconds(std::stoi(args[1])));
  note(args[0] == "inject" ? "request error" : "request delay", "stand-in " + base::Join(args, " "));
}

}  // namespace quorix::e2e::chaos

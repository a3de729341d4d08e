/*
 * Drives a private tmux server through its command line. Every call goes through Run, which
 * prefixes the tmux binary and a socket in dir, so separate Tmux objects never share a server.
 * Start creates session "t" with the configuration that the constructor wrote; Capture and Keys
 * address that session, and the wait helpers poll Capture through Eventually.
 */
#include "tests/harness/tmux.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace quorix::harness {

Tmux::Tmux(const std::string& dir) : dir_(dir), sock_(dir + "/tmux.sock"), conf_(dir + "/tmux.conf") {
  // remain-on-exit keeps a finished command's last screen readable, and status off keeps the
  // status line out of captures.
  std::ofstream(conf_) << "set -g remain-on-exit on\nset -g status off\nset -g default-terminal screen\n";
}

Tmux::~Tmux() {
  if (started_) (void)Run({"kill-server"});
}

bool Tmux::Start(const std::string& command, int columns, int lines) {
  // This is set before the attempt, so the destructor sends kill-server even when the start
  // failed.
  started_ = true;
  return Run({"-f", conf_, "new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", std::to_string(lines),
              command})
             .status == 0;
}

CommandResult Tmux::Run(std::vector<std::string> args) const {
  args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock_});
  return harness::Run(args, dir_);
}

std::string Tmux::Capture(bool history) const {
  std::vector<std::string> args{"capture-pane", "-p", "-t", "t"};
  // "-S -" makes the capture begin at the start of the history.
  if (history) args.insert(args.end(), {"-S", "-"});
  return Run(args).out;
}

bool Tmux::WaitFor(const std::function<bool(const std::string&)>& pred, std::string* last, base::Duration bound) const {
  std::string text;
  // text is reassigned on each poll, so last receives the final capture whether or not pred held.
  const bool ok = Eventually([&] { return pred(text = Capture()); }, bound);
  if (last) *last = text;
  return ok;
}

bool Tmux::WaitForText(const std::string& text, std::string* last) const {
  return WaitFor([&](const std::string& t) { return t.find(text) != std::string::npos; }, last);
}

bool Tmux::WaitUntilGone(const std::string& text, std::string* last) const {
  std::string all;
  const bool ok = Eventually([&] { return (all = Capture(true)).find(text) == std::string::npos; }, 20 * base::Second);
  if (last) *last = all;
  return ok;
}

void Tmux::Keys(const std::string& keys) const { (void)Run({"send-keys", "-t", "t", keys}); }

}  // namespace quorix::harness

// The storage library's event loop: one library process with its loop thread, which runs the
// jobs posted to it, completion hooks and the library's socket I/O.
#pragma once

#include <memory>
#include <string>

#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::event_loop {

class EvtLoop {
 public:
  explicit EvtLoop(tqs_process_t* ptr) : ptr_(ptr) {}
  // Frees the process if Free or Terminate was not called.
  ~EvtLoop();
  EvtLoop(const EvtLoop&) = delete;
  EvtLoop& operator=(const EvtLoop&) = delete;

  // Starts the loop thread under the name; true when the library started it.
  bool Start(const std::string& name);
  // Asks the loop to end.
  void Stop();
  // Blocks until the loop has ended.
  void Wait();
  // Releases the process; the handle becomes null.
  void Free();
  // The handle is set and the loop thread runs its loop.
  bool IsRunning() const;
  // Frees the process at once (ending its loop); the handle becomes null.
  void Terminate();

  // The library's process handle; null after Free or Terminate.
  tqs_process_t* CPtr() const { return ptr_; }

 private:
  tqs_process_t* ptr_;
};

// Allocates a library process; null when the library cannot.
std::unique_ptr<EvtLoop> New();

}  // namespace quorix::tqs_io::event_loop

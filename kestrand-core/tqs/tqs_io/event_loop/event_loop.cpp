/*
 * Owns one library process handle: New allocates it, Start runs its loop thread, Stop and Wait end
 * the loop, and Free or Terminate release it and null the handle.
 */
#include "kestrand-core/tqs/tqs_io/event_loop/event_loop.h"

namespace quorix::tqs_io::event_loop {

std::unique_ptr<EvtLoop> New() {
  tqs_process_t* p = nullptr;
  if (tqs_process_alloc(&p) != 0 || p == nullptr) return nullptr;
  return std::make_unique<EvtLoop>(p);
}

EvtLoop::~EvtLoop() {
  if (ptr_ != nullptr) Free();
}

bool EvtLoop::Start(const std::string& name) {
  std::string copy = name;  // zero-terminated for the library, which copies it again
  return tqs_process_start(ptr_, copy.c_str()) == 0;
}

void EvtLoop::Stop() { tqs_process_terminate(ptr_); }

void EvtLoop::Wait() { (void)tqs_process_wait(ptr_); }

void EvtLoop::Free() {
  tqs_process_fini(ptr_);
  __tqs_free(ptr_);
  ptr_ = nullptr;
}

bool EvtLoop::IsRunning() const {
  // Null after Free or Terminate; otherwise reads the library's loop-entered flag with acquire
  // ordering.
  return ptr_ != nullptr && __atomic_load_n(&ptr_->loop_entered, __ATOMIC_ACQUIRE) != 0;
}

void EvtLoop::Terminate() {
  tqs_process_free(ptr_);
  ptr_ = nullptr;
}

}  // namespace quorix::tqs_io::event_loop

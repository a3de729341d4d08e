// Storage codes of the fendrake client library as error values.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/error.h"

namespace quorix::tqs_io::tqserr {

// The codes this system reacts to; every other code passes through unnamed.
inline constexpr uint32_t ErrNoMem = 1;
inline constexpr uint32_t ErrProtocol = 2;
inline constexpr uint32_t ErrNet = 4;
inline constexpr uint32_t ErrNotFound = 8;
inline constexpr uint32_t ErrInterrupted = 9;
inline constexpr uint32_t ErrNetAbort = 10;
inline constexpr uint32_t ErrAuthTimeout = 12;
inline constexpr uint32_t ErrResponseTimeout = 13;
inline constexpr uint32_t ErrUnavail = 34;
inline constexpr uint32_t ErrTempUnavail = 40;
inline constexpr uint32_t ErrExists = 70;
inline constexpr uint32_t ErrMDSNotMaster = 200;
inline constexpr uint32_t ErrMDSKVStoreGenOutdated = 203;

// A storage code used as an error. Its text is "tqs error <code>: <library text of the code>".
class Error : public base::ErrorBase {
 public:
  explicit Error(uint32_t code) : code_(code) {}
  uint32_t code() const { return code_; }
  std::string text() const override;

 private:
  uint32_t code_;
};

// The error value of a storage code.
base::Error New(uint32_t code);

// True when err is a storage error with the given code.
bool HasCode(const base::Error& err, uint32_t code);

}  // namespace quorix::tqs_io::tqserr

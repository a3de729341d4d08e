// A hook that sends every record it gets to the local system log: one datagram per record on the
// unix datagram socket of the system log ("/dev/log"), in the local form
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: LINE" with the record formatted by the logger's formatter. The
// priority is facility * 8 + severity, the severity crit (2) for panic and fatal, err (3),
// warning (4), info (6), and debug (7) for debug and trace.
//
// Writing never waits: a record that the socket cannot take at once is dropped. A socket that
// went away (the log daemon restarted) is connected again once per record.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/logging/logging.h"

namespace quorix::logging {

inline constexpr int kFacilityKern = 0;
inline constexpr char kSyslogPath[] = "/dev/log";

class SyslogHook : public Hook {
 public:
  // Connects to the socket at path. Failure: "dial unixgram <path>: <errno text>".
  static base::Result<std::shared_ptr<SyslogHook>> Dial(const std::string& path, int facility,
                                                         std::string tag);
  ~SyslogHook() override;
  SyslogHook(const SyslogHook&) = delete;
  SyslogHook& operator=(const SyslogHook&) = delete;

  // Called by the logger under its lock.
  void Fire(const Record& r, const Formatter& f) override;

  // The datagram for a record: "<PRI>Mmm dd hh:mm:ss TAG[PID]: " and the line (with a newline at
  // the end).
  std::string Message(const Record& r, const std::string& line) const;

 private:
  SyslogHook(std::string path, int facility, std::string tag, int fd);

  std::string path_;
  int facility_;
  std::string tag_;
  int fd_;
};

}  // namespace quorix::logging

// Reading gzip streams.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace quorix::base {

// Decompresses a gzip stream read from another reader, which must outlive it. Several gzip
// members one after another read as one stream. Failures: "gzip: invalid header" (also for bytes
// after a member that do not start another one), "gzip: invalid checksum", "unexpected EOF" for
// a stream cut short, "flate: corrupt input: <detail>" for damaged compressed data, and the
// source's own read failures.
class GzipReader : public Reader {
 public:
  // Reads and checks the first member's header. An empty source gives the error "EOF".
  static Result<std::unique_ptr<GzipReader>> Open(Reader& source);
  ~GzipReader() override;

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct State;
  explicit GzipReader(Reader& source);

  Error Fill();
  Error InflateError(int code);

  Reader& source_;
  std::unique_ptr<State> state_;
};

}  // namespace quorix::base

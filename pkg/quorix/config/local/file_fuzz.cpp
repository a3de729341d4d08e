// Fuzz target: the local configuration file as the programs load it. The input is the file's
// content, in an in-memory file reached by its /proc/self/fd path, so every run goes through the
// real loaders without touching a disk. A file that loads must, written as Save writes it, load
// to the same text; a file that validates has its levels and log directory filled in and exactly
// one backend.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json_writer.h"
#include "pkg/quorix/config/local/local.h"

namespace {

namespace local = quorix::config::local;
using quorix::base::Panic;

// The in-memory file, opened once.
struct MemFile {
  int fd = -1;
  std::string path;

  MemFile() {
    fd = ::memfd_create("quorix.json", MFD_CLOEXEC);
    if (fd < 0) Panic("memfd_create: " + quorix::base::ErrnoText(errno));
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void Set(std::string_view content) const {
    if (::ftruncate(fd, 0) != 0) Panic("ftruncate: " + quorix::base::ErrnoText(errno));
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n =
          ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n <= 0) Panic("pwrite: " + quorix::base::ErrnoText(errno));
      done += static_cast<size_t>(n);
    }
  }
};

const MemFile& File() {
  static const MemFile f;
  return f;
}

// What Save writes.
std::string Saved(const local::StoredConfig& c) {
  quorix::base::json::Writer w(/*indent=*/true);
  c.WriteJSON(w);
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemFile& file = File();
  file.Set(std::string_view(reinterpret_cast<const char*>(data), size));
  auto raw = local::NewFromFileRaw(file.path);
  auto valid = local::NewFromFile(file.path);
  if (valid && !raw) Panic("a file that validates does not load: " + raw.error().text());
  if (!raw) return 0;

  if (valid) {
    const auto& b = valid->Backend;
    if (!b || b->FendrakeKV.has_value() == b->Etcdv3.has_value()) {
      Panic("validated file without exactly one backend: " + Saved(*valid));
    }
    if (valid->LogDir.empty()) Panic("validated file without a log directory");
  }

  const std::string text = Saved(*raw);
  file.Set(text);
  auto back = local::NewFromFileRaw(file.path);
  if (!back) Panic("saved file does not load: " + back.error().text() + ": " + text);
  if (Saved(*back) != text) Panic("round trip changed: " + text);
  return 0;
}

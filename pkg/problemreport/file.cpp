#include "pkg/problemreport/file.h"

namespace quorix::problemreport {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();  // the content is only read: its close loses nothing
    Path = std::move(o.Path);
    Size = o.Size;
    ModTime = o.ModTime;
    ChangeTime = o.ChangeTime;
    AccessTime = o.AccessTime;
    content_ = std::move(o.content_);
  }
  return *this;
}

File::~File() { (void)Close(); }  // the content is only read: its close loses nothing

base::Result<size_t> File::Read(char* buf, size_t n) {
  if (!content_) return base::Fail(base::NewError("read of a closed file"));
  return content_->Read(buf, n);
}

base::Error File::Close() {
  if (!content_) return {};
  base::Error err;
  if (auto* c = dynamic_cast<Closer*>(content_.get())) err = c->Close();
  content_.reset();
  return err;
}

File NewFile(std::string path, int64_t size, std::unique_ptr<base::Reader> content) {
  File f;
  f.Path = std::move(path);
  f.Size = size;
  f.content_ = std::move(content);
  return f;
}

}  // namespace quorix::problemreport

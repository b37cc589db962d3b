#include "base/zip/zip.h"

namespace kestrova::zip {

namespace {

// Large pieces: an entry can be big, and each piece is a read and a write
// (the writer passes pieces this large straight to its destination).
constexpr size_t kCopyBufferSize = 1 << 20;

}  // namespace

Error CopyEntry(const Reader& r, const File& f, Writer& w, FileHeader h) {
  Result<std::unique_ptr<io::ReadCloser>> src = f.method == kStore ? r.Open(f) : r.OpenRaw(f);
  if (!src.ok()) return Wrap(src.error(), "open " + f.name);
  h.method = f.method;
  h.crc32 = f.crc32;
  h.compressed_size = f.compressed_size;
  h.uncompressed_size = f.uncompressed_size;
  const std::string name = h.name;
  Result<io::Writer*> dst = w.CreateRaw(h);
  if (!dst.ok()) {
    (void)(*src)->Close();
    return Wrap(dst.error(), "create " + name);
  }
  Result<int64_t> n = io::Copy(**dst, **src, kCopyBufferSize);
  Error close = (*src)->Close();
  if (!n.ok()) return Wrap(n.error(), "copy " + f.name);
  return Wrap(close, "copy " + f.name);
}

}  // namespace kestrova::zip

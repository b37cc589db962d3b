#include <algorithm>
#include <memory>

#include "base/zip/zip.h"

namespace kestrova::zip {

namespace {

// Large pieces: an entry can be big, and each piece is a read and a write
// (the writer passes pieces this large straight to its destination).
constexpr size_t kCopyBufferSize = 1 << 20;

// Copies all of `src`, an entry of `size` bytes as stored, into `dst`
// through one buffer of the entry's size (up to kCopyBufferSize): a body
// comes in one read and goes on in one write, past the writer's own buffer
// when it is large, where a buffer growing from small would take several
// of each and copy the early pieces once more.
Error copyAll(io::Writer& dst, io::Reader& src, uint64_t size) {
  // At least one byte, so that an empty entry still reads to its end.
  const size_t n = static_cast<size_t>(std::clamp<uint64_t>(size, 1, kCopyBufferSize));
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(n);
  for (;;) {
    Result<size_t> got = src.Read(std::span<char>(buf.get(), n));
    if (!got.ok()) return Is(got.error(), ErrEOF()) ? Error() : got.error();
    if (Error e = dst.Write(std::string_view(buf.get(), *got))) return e;
  }
}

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
  Error err = copyAll(**dst, **src, f.compressed_size);
  Error close = (*src)->Close();
  return Wrap(err ? err : close, "copy " + f.name);
}

}  // namespace kestrova::zip

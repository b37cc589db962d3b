#include <algorithm>
#include <memory>

#include "base/zip/zip.h"

namespace kestrova::zip {

namespace {

// Large pieces: an entry can be big, and each piece is a read and a write
// (the writer passes pieces this large straight to its destination).
constexpr size_t kCopyBufferSize = 1 << 20;

// Copies all of `src` into `dst` through `buf`: a body no larger than the
// buffer comes in one read and goes on in one write, past the writer's own
// buffer when it is large.
Error copyAll(io::Writer& dst, io::Reader& src, std::span<char> buf) {
  for (;;) {
    Result<size_t> got = src.Read(buf);
    if (!got.ok()) return Is(got.error(), ErrEOF()) ? Error() : got.error();
    if (Error e = dst.Write(std::string_view(buf.data(), *got))) return e;
  }
}

}  // namespace

Error CopyEntry(const Reader& r, const File& f, Writer& w, FileHeader h) {
  // The entry's size (up to kCopyBufferSize), and at least one byte so that
  // an empty entry still reads to its end.
  const size_t n = static_cast<size_t>(std::clamp<uint64_t>(f.compressed_size, 1, kCopyBufferSize));
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(n);
  return CopyEntry(r, f, w, std::move(h), std::span<char>(buf.get(), n));
}

Error CopyEntry(const Reader& r, const File& f, Writer& w, FileHeader h, std::span<char> buf) {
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
  Error err = buf.empty() ? Error::New("zip: empty copy buffer") : copyAll(**dst, **src, buf);
  Error close = (*src)->Close();
  return Wrap(err ? err : close, "copy " + f.name);
}

}  // namespace kestrova::zip

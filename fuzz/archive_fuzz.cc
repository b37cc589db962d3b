// Opens arbitrary bytes as an archive, lists it and reads every entry: no
// input may crash, hang or allocate beyond the size of the input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io/io.h"
#include "base/zip/zip.h"
#include "cli/storage/storage.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchiveFromMemory("fuzz", bytes);
  if (!a.ok()) return 0;
  (void)(*a)->ListLinks("");
  (void)(*a)->ListLinks("tree/v1/exchanges/*");
  (void)(*a)->Tags();
  (void)(*a)->GETLINK("tree/v1/journal.json");

  // Every entry, through the zip layer directly, with a small buffer so
  // that the end-of-entry checks run after many reads.
  zip::MemReaderAt ra(bytes);
  Result<std::unique_ptr<zip::Reader>> r = zip::Reader::New(ra, static_cast<int64_t>(size));
  if (!r.ok()) return 0;
  for (const zip::File& f : (*r)->files()) {
    if (f.name.starts_with("blobs/")) (void)(*a)->GETBLOB(f.name.substr(6));
    Result<std::unique_ptr<io::ReadCloser>> rc = (*r)->Open(f);
    if (!rc.ok()) continue;
    char buf[512];
    for (;;) {
      Result<size_t> n = (*rc)->Read(buf);
      if (!n.ok()) break;
    }
    (void)(*rc)->Close();
  }
  (void)(*a)->Close();
  return 0;
}

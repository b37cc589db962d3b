#pragma once
// A small zip (PKWARE APPNOTE) reader and writer: entries stored (method 0)
// or deflated (method 8), Unix mode bits, modification times and zip64.
//
// The writer streams: it never seeks `dst`, so every entry written through
// Create carries a data descriptor after its content. The reader works over
// positioned reads only, so any number of threads may read different (or
// the same) entries of one Reader at once without a lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/fd.h"
#include "base/io/io.h"

namespace kestrova::zip {

inline constexpr uint16_t kStore = 0;
inline constexpr uint16_t kDeflate = 8;

// Sentinels compared by identity.
const Error& ErrFormat();     // "zip: not a valid zip file"
const Error& ErrChecksum();   // "zip: checksum error"
const Error& ErrAlgorithm();  // "zip: unsupported compression algorithm"

struct FileHeader {
  std::string name;  // slash-separated, as stored
  uint16_t method = kStore;
  // Seconds since the Unix epoch; absent writes no time stamp (DOS date 0).
  std::optional<int64_t> modified;
  // Unix st_mode (file type and permission bits); 0 records none, which
  // marks the entry as made on FAT like tools do for bare entries.
  uint32_t mode = 0;
  // Only read by CreateRaw; filled in by the reader.
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
};

// One entry of an opened archive's central directory.
struct File : FileHeader {
  uint16_t creator_version = 0;
  uint16_t flags = 0;
  uint32_t external_attrs = 0;
  uint64_t header_offset = 0;  // of the local file header

  bool IsSymlink() const { return (mode & 0170000) == 0120000; }
  bool IsDir() const { return (mode & 0170000) == 0040000; }
};

// Writes an archive into `dst`, which it borrows and never closes.
// Not thread-safe. After a failed write every later call fails too.
class Writer {
 public:
  explicit Writer(io::Writer& dst);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry whose content is then written, uncompressed, to the
  // returned writer (method kStore or kDeflate). The writer stays valid
  // until the next Create/CreateRaw/Close. Sizes and CRC-32 are computed.
  Result<io::Writer*> Create(const FileHeader& h);
  // Starts an entry whose already-encoded data is written as is; h.crc32
  // and both sizes must describe it. For copying entries between archives.
  Result<io::Writer*> CreateRaw(const FileHeader& h);
  // Finishes the last entry and writes the central directory. Leaves dst
  // open. Further calls fail.
  Error Close();

  // Bytes written to dst so far.
  uint64_t Offset() const { return offset_; }
  // Makes room for the directory records of `entries` entries in all, for a
  // caller that knows how many it writes (the records are kept until Close).
  void Reserve(size_t entries) { entries_.reserve(entries); }

  // Lowers the size/offset at which zip64 records are used so tests can
  // exercise them without writing 4 GiB.
  void SetZip64LimitForTest(uint64_t limit) { zip64_limit_ = limit; }

 private:
  class EntryWriter;
  struct Entry {
    FileHeader h;
    uint64_t offset = 0;
    uint16_t flags = 0;
  };
  Error begin(const FileHeader& h, bool raw);
  Error finishEntry();
  Error emit(std::string_view data);  // buffered write to dst
  Error flush();
  bool big(uint64_t v) const { return v >= zip64_limit_; }

  io::Writer& dst_;
  std::string buf_;
  uint64_t offset_ = 0;
  uint64_t zip64_limit_ = 0xFFFFFFFFu;
  std::vector<Entry> entries_;
  std::unique_ptr<EntryWriter> current_;
  Error err_;  // sticky
  bool closed_ = false;
};

// Reads an archive through `r`, which it borrows; `r` must outlive the
// Reader and every entry reader opened from it, and must allow concurrent
// ReadAt calls for concurrent use. Immutable once made.
class Reader {
 public:
  // Reads and checks the central directory of the `size` bytes of `r`.
  static Result<std::unique_ptr<Reader>> New(const io::ReaderAt& r, int64_t size);

  // Entries in central-directory order.
  const std::vector<File>& files() const { return files_; }
  // The first entry named exactly `name`, or null.
  const File* Find(std::string_view name) const;
  // Reads the entry's content, decompressed; reading it to its end checks
  // the size and the CRC-32 (a mismatch is a read error). A deflated entry
  // never yields more than its declared size, and one whose declared size
  // lies beyond what its compressed data can inflate to is refused
  // (ErrFormat).
  Result<std::unique_ptr<io::ReadCloser>> Open(const File& f) const;
  // Reads the entry's data as stored (compressed, unchecked).
  Result<std::unique_ptr<io::ReadCloser>> OpenRaw(const File& f) const;
  // The contents of many small entries at once, in the order given: entries
  // that lie close together in the file come in with one read, each still
  // checked against its CRC-32. An entry this cannot take (compressed, large
  // or unusual) is left empty for the caller to Open.
  std::vector<std::optional<Result<std::string>>> ReadSmall(
      std::span<const File* const> files) const;
  // The same, handing each entry taken to `take` with its index in `files`,
  // in file order, with the content or the error; the content is valid only
  // during the call.
  void VisitSmall(std::span<const File* const> files,
                  const std::function<void(size_t, Result<std::string_view>)>& take) const;

 private:
  Reader(const io::ReaderAt& r, int64_t size) : r_(r), size_(size) {}
  Error readDirectory();
  Result<int64_t> dataOffset(const File& f) const;
  // A small stored entry read whole, or null to take the general path.
  std::unique_ptr<io::ReadCloser> openSmall(const File& f) const;

  const io::ReaderAt& r_;
  int64_t size_;
  std::vector<File> files_;
  // Open-addressing table of files_ indices + 1 (0 = empty slot), sized
  // to a power of two at least twice the entry count; one allocation
  // however many entries there are.
  std::vector<uint32_t> index_;
};

// An archive file opened from disk: owns the file and its Reader. Only a
// regular file is opened (a FIFO or a device is refused at once).
class ReadCloser {
 public:
  static Result<std::unique_ptr<ReadCloser>> Open(const std::string& path);
  ~ReadCloser();
  const Reader& reader() const { return *reader_; }
  // Closes the file; entry readers must be closed before.
  Error Close();

 private:
  ReadCloser() = default;
  std::unique_ptr<io::File> file_;
  std::unique_ptr<Reader> reader_;
  bool closed_ = false;
};

// Copies entry `f` of `r` into `w` as it is stored, named and stamped as
// `h` says (name, time, mode); method, checksum and sizes stay f's. A
// stored entry is read through the checked reader, so damage fails the
// copy instead of reaching the new archive; a compressed one keeps its
// compressed bytes and checksum as they are, still checkable by any
// reader. Nothing is held in memory beyond one copy buffer. Errors name
// the step and entry: "open <f.name>: ...", "create <h.name>: ...",
// "copy <f.name>: ...".
Error CopyEntry(const Reader& r, const File& f, Writer& w, FileHeader h);
// The same through the caller's copy buffer (not empty), for copying many
// entries: a buffer made anew for each entry costs fresh pages each time
// once the allocator has handed the last one back to the system.
Error CopyEntry(const Reader& r, const File& f, Writer& w, FileHeader h, std::span<char> buf);

// A ReaderAt over bytes in memory (safe for concurrent use).
class MemReaderAt final : public io::ReaderAt {
 public:
  explicit MemReaderAt(std::string_view data) : data_(data) {}  // borrows
  Error ReadAt(std::span<char> buf, int64_t off) const override;

 private:
  std::string_view data_;
};

}  // namespace kestrova::zip

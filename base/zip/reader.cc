#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "base/zip/crc32.h"
#include "base/zip/format.h"
#include "base/zip/zip.h"

namespace kestrova::zip {

namespace {

// The end record sits in the last 22 bytes plus a comment of up to 64 KiB.
constexpr int64_t kMaxTail = kDirectoryEndLen + 0xFFFF;
constexpr uint64_t kDirectoryChunk = 1 << 20;

int64_t dosToUnix(uint16_t date, uint16_t time) {
  struct tm tm = {};
  tm.tm_year = ((date >> 9) & 0x7F) + 80;
  tm.tm_mon = ((date >> 5) & 0xF) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = (time >> 11) & 0x1F;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  return static_cast<int64_t>(timegm(&tm));
}

// Mode bits of an entry, from the maker's convention for the external
// attributes.
uint32_t modeOf(uint16_t creator, uint32_t external, std::string_view name) {
  uint32_t mode = 0;
  switch (creator) {
    case kCreatorUnix:
    case kCreatorMacOSX:
      mode = external >> 16;
      break;
    case kCreatorFAT:
    case kCreatorNTFS:
    case kCreatorVFAT:
      mode = (external & 0x10) ? (0040000 | 0777) : (0100000 | 0666);
      if (external & 0x01) mode &= ~0222u;
      break;
    default:
      break;
  }
  if (!name.empty() && name.back() == '/' && (mode & 0170000) == 0) mode |= 0040000 | 0755;
  return mode;
}

// Reads an entry's stored bytes through positioned reads; optionally
// checks the CRC-32 once the end is reached.
class StoredReader final : public io::ReadCloser {
 public:
  StoredReader(const io::ReaderAt& r, int64_t off, uint64_t n, bool check, uint32_t want)
      : r_(r), off_(off), left_(n), check_(check), want_(want) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return err_;
    if (buf.empty()) return size_t{0};
    if (left_ == 0) {
      if (check_ && crc_ != want_) return err_ = ErrChecksum();
      return ErrEOF();
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    if (Error e = r_.ReadAt(buf.first(n), off_)) {
      if (Is(e, ErrEOF())) e = ErrUnexpectedEOF();
      return err_ = e;
    }
    if (check_) crc_ = Crc32(crc_, std::string_view(buf.data(), n));
    off_ += static_cast<int64_t>(n);
    left_ -= n;
    return n;
  }
  Error Close() override { return {}; }

 private:
  const io::ReaderAt& r_;
  int64_t off_;
  uint64_t left_;
  bool check_;
  uint32_t want_;
  uint32_t crc_ = 0;
  Error err_;
};

// A small stored entry already read whole: `data` lies in `bytes`, which it
// keeps. The CRC-32 is checked at its end, as StoredReader does.
class MemEntryReader final : public io::ReadCloser {
 public:
  MemEntryReader(std::unique_ptr<char[]> bytes, std::string_view data, uint32_t want)
      : bytes_(std::move(bytes)), data_(data), want_(want) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return err_;
    if (buf.empty()) return size_t{0};
    if (pos_ == data_.size()) {
      if (Crc32(0, data_) != want_) return err_ = ErrChecksum();
      return ErrEOF();
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Close() override { return {}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::string_view data_;
  size_t pos_ = 0;
  uint32_t want_;
  Error err_;
};

// Inflates a raw DEFLATE entry; the output must be exactly the declared
// size and match the CRC-32, so a lying header cannot make it run on.
class InflateReader final : public io::ReadCloser {
 public:
  InflateReader(std::unique_ptr<io::ReadCloser> raw, uint64_t size, uint32_t want)
      : raw_(std::move(raw)), size_(size), want_(want), in_(32 * 1024) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, -15) == Z_OK;
  }
  ~InflateReader() override {
    if (ok_) inflateEnd(&z_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return err_;
    if (!ok_) return err_ = Error::New("zip: inflate init failed");
    if (buf.empty()) return size_t{0};
    if (done_) {
      if (got_ != size_) return err_ = ErrFormat();
      if (crc_ != want_) return err_ = ErrChecksum();
      return ErrEOF();
    }
    for (;;) {
      if (z_.avail_in == 0 && !raw_eof_) {
        Result<size_t> n = raw_->Read(in_);
        if (!n.ok()) {
          if (!Is(n.error(), ErrEOF())) return err_ = n.error();
          raw_eof_ = true;
        } else {
          z_.next_in = reinterpret_cast<Bytef*>(in_.data());
          z_.avail_in = static_cast<uInt>(*n);
        }
      }
      size_t want = std::min<size_t>(buf.size(), 1u << 30);
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(want);
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t n = want - z_.avail_out;
      if (rc == Z_STREAM_END) done_ = true;
      else if (rc == Z_BUF_ERROR && raw_eof_ && n == 0) return err_ = ErrUnexpectedEOF();
      else if (rc != Z_OK && rc != Z_BUF_ERROR) return err_ = ErrFormat();
      got_ += n;
      if (got_ > size_) return err_ = ErrFormat();
      crc_ = Crc32(crc_, std::string_view(buf.data(), n));
      if (n > 0) return n;
      if (done_) return Read(buf);
    }
  }
  Error Close() override { return raw_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> raw_;
  uint64_t size_;
  uint32_t want_;
  std::vector<char> in_;
  z_stream z_;
  bool ok_ = false, done_ = false, raw_eof_ = false;
  uint64_t got_ = 0;
  uint32_t crc_ = 0;
  Error err_;
};

}  // namespace

Result<std::unique_ptr<Reader>> Reader::New(const io::ReaderAt& r, int64_t size) {
  std::unique_ptr<Reader> rd(new Reader(r, size));
  if (Error e = rd->readDirectory()) return e;
  return rd;
}

Error Reader::readDirectory() {
  if (size_ < static_cast<int64_t>(kDirectoryEndLen)) return ErrFormat();
  int64_t tail_len = std::min(size_, kMaxTail);
  std::string tail(static_cast<size_t>(tail_len), '\0');
  if (Error e = r_.ReadAt(tail, size_ - tail_len)) return e;

  // The last end record whose comment fits in the file.
  int64_t end_at = -1;
  for (int64_t i = tail_len - static_cast<int64_t>(kDirectoryEndLen); i >= 0; --i) {
    ByteReader b(std::string_view(tail).substr(static_cast<size_t>(i)));
    if (b.u32() != kDirectoryEndSig) continue;
    b.bytes(16);
    uint16_t comment = b.u16();
    if (i + static_cast<int64_t>(kDirectoryEndLen) + comment <= tail_len) {
      end_at = i;
      break;
    }
  }
  if (end_at < 0) return ErrFormat();
  ByteReader e(std::string_view(tail).substr(static_cast<size_t>(end_at)));
  e.u32();
  e.u16();  // disk number
  e.u16();  // disk with the directory
  e.u16();  // entries on this disk
  uint64_t count = e.u16();
  uint64_t dir_size = e.u32();
  uint64_t dir_off = e.u32();
  int64_t end_off = size_ - tail_len + end_at;
  int64_t dir_limit = end_off;  // the directory ends before this

  bool zip64 = false;
  if ((count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_off == 0xFFFFFFFF) &&
      end_off >= static_cast<int64_t>(kDirectory64LocLen)) {
    char loc[kDirectory64LocLen];
    if (Error err = r_.ReadAt(loc, end_off - static_cast<int64_t>(kDirectory64LocLen))) return err;
    ByteReader l(std::string_view(loc, sizeof loc));
    if (l.u32() == kDirectory64LocSig) {
      l.u32();
      uint64_t rec_off = l.u64();
      int64_t loc_off = end_off - static_cast<int64_t>(kDirectory64LocLen);
      if (rec_off > static_cast<uint64_t>(loc_off) || loc_off - static_cast<int64_t>(rec_off) <
                                                          static_cast<int64_t>(kDirectory64EndLen))
        return ErrFormat();
      char rec[kDirectory64EndLen];
      if (Error err = r_.ReadAt(rec, static_cast<int64_t>(rec_off))) return err;
      ByteReader z(std::string_view(rec, sizeof rec));
      if (z.u32() != kDirectory64EndSig) return ErrFormat();
      z.bytes(20);
      z.u64();  // entries on this disk
      count = z.u64();
      dir_size = z.u64();
      dir_off = z.u64();
      dir_limit = static_cast<int64_t>(rec_off);
      zip64 = true;
    }
  }
  if (dir_off > static_cast<uint64_t>(dir_limit) || dir_size > static_cast<uint64_t>(dir_limit) - dir_off)
    return ErrFormat();
  // Every header takes at least 46 bytes, which bounds the count by the
  // file's real size before anything is allocated for it.
  if (count > dir_size / kCentralHeaderLen) return ErrFormat();

  // The directory is read through one bounded buffer that is refilled as
  // headers are parsed: opening touches little fresh memory however many
  // entries there are. One header is at most 46 + 3 * 65535 bytes, which
  // always fits.
  const size_t cap = static_cast<size_t>(std::min<uint64_t>(dir_size, kDirectoryChunk));
  std::unique_ptr<char[]> buf(new char[std::max<size_t>(cap, 1)]);
  size_t at = 0, have = 0;
  uint64_t pos = dir_off;
  const uint64_t end = dir_off + dir_size;
  // Whether n bytes of the directory are buffered from `at` on.
  auto fill = [&](size_t n) -> Result<bool> {
    if (have - at >= n) return true;
    std::memmove(buf.get(), buf.get() + at, have - at);
    have -= at;
    at = 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(cap - have, end - pos));
    if (want > 0) {
      if (Error e = r_.ReadAt(std::span<char>(buf.get() + have, want), static_cast<int64_t>(pos))) return e;
      pos += want;
      have += want;
    }
    return have - at >= n;
  };
  files_.reserve(static_cast<size_t>(count));
  for (;;) {
    // Without zip64 a count above 65535 has wrapped, so headers are read
    // while they last and the count is checked modulo 65536 below.
    if (zip64 && files_.size() == count) break;
    Result<bool> more = fill(kCentralHeaderLen);
    if (!more.ok()) return more.error();
    if (!*more) break;
    ByteReader b(std::string_view(buf.get() + at, have - at));
    if (b.u32() != kCentralHeaderSig) break;
    File f;
    f.creator_version = b.u16();
    b.u16();  // version needed
    f.flags = b.u16();
    f.method = b.u16();
    uint16_t time = b.u16(), date = b.u16();
    f.crc32 = b.u32();
    f.compressed_size = b.u32();
    f.uncompressed_size = b.u32();
    uint16_t name_len = b.u16(), extra_len = b.u16(), comment_len = b.u16();
    b.u16();  // disk number start
    b.u16();  // internal attributes
    f.external_attrs = b.u32();
    f.header_offset = b.u32();
    size_t total = kCentralHeaderLen + name_len + extra_len + comment_len;
    more = fill(total);  // may move the buffer: `b` is not used again
    if (!more.ok()) return more.error();
    if (!*more) return ErrFormat();
    ByteReader v(std::string_view(buf.get() + at + kCentralHeaderLen, total - kCentralHeaderLen));
    at += total;
    f.name = std::string(v.bytes(name_len));
    std::string_view extra = v.bytes(extra_len);

    bool need_usize = f.uncompressed_size == 0xFFFFFFFF, need_csize = f.compressed_size == 0xFFFFFFFF,
         need_off = f.header_offset == 0xFFFFFFFF;
    ByteReader x(extra);
    while (x.left() >= 4) {
      uint16_t id = x.u16();
      uint16_t len = x.u16();
      ByteReader field(x.bytes(len));
      if (x.bad()) break;  // a malformed trailing field is ignored, as other readers do
      if (id == kZip64ExtraID) {
        if (need_usize) {
          f.uncompressed_size = field.u64();
          need_usize = field.bad();
        }
        if (need_csize) {
          f.compressed_size = field.u64();
          need_csize = field.bad();
        }
        if (need_off) {
          f.header_offset = field.u64();
          need_off = field.bad();
        }
      } else if (id == kExtTimeExtraID && len >= 5) {
        if (field.u8() & 1) f.modified = static_cast<int32_t>(field.u32());
      }
    }
    if (need_off) return ErrFormat();  // sizes may legitimately stay 0xFFFFFFFF
    if (!f.modified && (date != 0 || time != 0)) f.modified = dosToUnix(date, time);
    f.mode = modeOf(static_cast<uint16_t>(f.creator_version >> 8), f.external_attrs, f.name);
    files_.push_back(std::move(f));
  }
  if (files_.size() != count && (zip64 || files_.size() % 0x10000 != count)) return ErrFormat();

  if (files_.size() >= UINT32_MAX / 4) return ErrFormat();
  size_t slots = 16;
  while (slots < 2 * files_.size()) slots *= 2;
  index_.assign(slots, 0);
  std::hash<std::string_view> hash;
  for (size_t i = 0; i < files_.size(); ++i) {
    size_t at = hash(files_[i].name) & (slots - 1);
    for (;; at = (at + 1) & (slots - 1)) {
      uint32_t slot = index_[at];
      if (slot == 0) {
        index_[at] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (files_[slot - 1].name == files_[i].name) break;  // keeps the first of a name
    }
  }
  return {};
}

const File* Reader::Find(std::string_view name) const {
  if (index_.empty()) return nullptr;
  size_t mask = index_.size() - 1;
  for (size_t at = std::hash<std::string_view>()(name) & mask;; at = (at + 1) & mask) {
    uint32_t slot = index_[at];
    if (slot == 0) return nullptr;
    if (files_[slot - 1].name == name) return &files_[slot - 1];
  }
}

namespace {

// Where an entry's data starts, counted from its local header (the first
// kLocalHeaderLen bytes of `hdr`); nullopt when the signature is wrong.
std::optional<uint64_t> localDataStart(std::string_view hdr) {
  ByteReader b(hdr.substr(0, kLocalHeaderLen));
  if (b.u32() != kLocalHeaderSig) return std::nullopt;
  b.bytes(22);
  uint64_t name_len = b.u16(), extra_len = b.u16();
  return kLocalHeaderLen + name_len + extra_len;
}

}  // namespace

Result<int64_t> Reader::dataOffset(const File& f) const {
  if (f.header_offset > static_cast<uint64_t>(size_) ||
      static_cast<uint64_t>(size_) - f.header_offset < kLocalHeaderLen)
    return ErrFormat();
  char hdr[kLocalHeaderLen];
  if (Error e = r_.ReadAt(hdr, static_cast<int64_t>(f.header_offset))) return e;
  std::optional<uint64_t> start = localDataStart(std::string_view(hdr, sizeof hdr));
  if (!start) return ErrFormat();
  uint64_t off = f.header_offset + *start;
  if (off > static_cast<uint64_t>(size_) || f.compressed_size > static_cast<uint64_t>(size_) - off)
    return ErrFormat();
  return static_cast<int64_t>(off);
}

Result<std::unique_ptr<io::ReadCloser>> Reader::OpenRaw(const File& f) const {
  Result<int64_t> off = dataOffset(f);
  if (!off.ok()) return off.error();
  return std::unique_ptr<io::ReadCloser>(std::make_unique<StoredReader>(r_, *off, f.compressed_size, false, 0));
}

// Small stored entries (links, exchange records) are read together with
// their local header: one read instead of three. The local extra field may
// differ from the central one; this much of it is expected to fit.
constexpr uint64_t kSmallEntry = 8 * 1024;
constexpr uint64_t kLocalExtraSlack = 64;

namespace {

// How many bytes from its local header a small stored entry needs to be read
// whole (header, name, extra field up to the slack, data); nullopt for an
// entry that is not one, or whose header lies outside the `size` bytes.
std::optional<uint64_t> smallExtent(const File& f, uint64_t size) {
  if (f.method != kStore || f.compressed_size != f.uncompressed_size ||
      f.compressed_size > kSmallEntry || f.header_offset > size ||
      size - f.header_offset < kLocalHeaderLen)
    return std::nullopt;
  return std::min<uint64_t>(kLocalHeaderLen + f.name.size() + kLocalExtraSlack + f.compressed_size,
                            size - f.header_offset);
}

// The data of `f` within `entry`, its bytes read from the local header on;
// nullopt when they do not hold all of it (the general path decides then).
std::optional<std::string_view> smallData(std::string_view entry, const File& f) {
  std::optional<uint64_t> rel = localDataStart(entry);
  if (!rel || *rel > entry.size() || f.compressed_size > entry.size() - *rel) return std::nullopt;
  return entry.substr(*rel, f.compressed_size);
}

}  // namespace

std::unique_ptr<io::ReadCloser> Reader::openSmall(const File& f) const {
  std::optional<uint64_t> len = smallExtent(f, static_cast<uint64_t>(size_));
  if (!len) return nullptr;
  // Read straight into a buffer the reader keeps: no bytes set first, none
  // copied again.
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(*len);
  if (r_.ReadAt(std::span<char>(buf.get(), *len), static_cast<int64_t>(f.header_offset))) return nullptr;
  std::optional<std::string_view> data = smallData(std::string_view(buf.get(), *len), f);
  if (!data) return nullptr;
  return std::make_unique<MemEntryReader>(std::move(buf), *data, f.crc32);
}

void Reader::VisitSmall(std::span<const File* const> files,
                        const std::function<void(size_t, Result<std::string_view>)>& take) const {
  // A read covers entries whose headers and data fit in this span; the
  // bytes between them (other entries) are read and passed over while they
  // are few: a larger gap (a body, say) costs more to copy than a read of
  // its own.
  constexpr uint64_t kSpan = 256 * 1024;
  constexpr uint64_t kGap = 16 * 1024;
  const uint64_t size = static_cast<uint64_t>(size_);
  std::vector<size_t> order;
  order.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    if (smallExtent(*files[i], size)) order.push_back(i);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return files[a]->header_offset < files[b]->header_offset; });
  auto endOf = [&](size_t i) { return files[i]->header_offset + *smallExtent(*files[i], size); };
  std::string span;
  for (size_t g = 0; g < order.size();) {
    const uint64_t start = files[order[g]]->header_offset;
    uint64_t end = start;
    size_t next = g;
    for (; next < order.size(); ++next) {
      uint64_t to = endOf(order[next]);
      if (next > g && (to - start > kSpan || files[order[next]]->header_offset > end + kGap)) break;
      end = std::max(end, to);
    }
    span.resize(end - start);
    Error e = r_.ReadAt(span, static_cast<int64_t>(start));
    for (size_t k = g; k < next; ++k) {
      const File& f = *files[order[k]];
      if (e) {
        take(order[k], e);
        continue;
      }
      const uint64_t from = f.header_offset;
      std::optional<std::string_view> data =
          smallData(std::string_view(span).substr(from - start, endOf(order[k]) - from), f);
      if (!data) continue;
      if (Crc32(0, *data) != f.crc32) take(order[k], ErrChecksum());
      else take(order[k], *data);
    }
    g = next;
  }
}

std::vector<std::optional<Result<std::string>>> Reader::ReadSmall(
    std::span<const File* const> files) const {
  std::vector<std::optional<Result<std::string>>> out(files.size());
  VisitSmall(files, [&](size_t i, Result<std::string_view> data) {
    if (data.ok()) out[i] = Result<std::string>(std::string(*data));
    else out[i] = Result<std::string>(data.error());
  });
  return out;
}

// DEFLATE codes at most 258 bytes in a little over two bits: no stream
// inflates more than about 1032 times its size (zlib's technical notes).
constexpr uint64_t kMaxInflateRatio = 1032;

Result<std::unique_ptr<io::ReadCloser>> Reader::Open(const File& f) const {
  if (f.method != kStore && f.method != kDeflate) return ErrAlgorithm();
  if (f.method == kStore && f.compressed_size != f.uncompressed_size) return ErrFormat();
  // A declared size that its data cannot reach is a forged directory: the
  // entry is refused before anything is inflated. The inflater then never
  // goes past the declared size.
  if (f.method == kDeflate && f.uncompressed_size / kMaxInflateRatio > f.compressed_size)
    return ErrFormat();
  if (std::unique_ptr<io::ReadCloser> small = openSmall(f)) return small;
  Result<int64_t> off = dataOffset(f);
  if (!off.ok()) return off.error();
  if (f.method == kStore)
    return std::unique_ptr<io::ReadCloser>(
        std::make_unique<StoredReader>(r_, *off, f.compressed_size, true, f.crc32));
  auto raw = std::make_unique<StoredReader>(r_, *off, f.compressed_size, false, 0);
  return std::unique_ptr<io::ReadCloser>(
      std::make_unique<InflateReader>(std::move(raw), f.uncompressed_size, f.crc32));
}

Result<std::unique_ptr<ReadCloser>> ReadCloser::Open(const std::string& path) {
  Result<std::unique_ptr<io::File>> file = io::File::OpenRegular(path);
  if (!file.ok()) return file.error();
  Result<int64_t> size = (*file)->Size();
  if (!size.ok()) return size.error();
  Result<std::unique_ptr<Reader>> rd = Reader::New(**file, *size);
  if (!rd.ok()) return rd.error();
  std::unique_ptr<ReadCloser> rc(new ReadCloser());
  rc->file_ = std::move(*file);
  rc->reader_ = std::move(*rd);
  return rc;
}

ReadCloser::~ReadCloser() = default;

Error ReadCloser::Close() {
  if (closed_) return Error::New("zip: archive already closed");
  closed_ = true;
  return file_->Close();
}

Error MemReaderAt::ReadAt(std::span<char> buf, int64_t off) const {
  if (off < 0) return Error::New("zip: negative offset");
  if (buf.empty()) return {};
  if (static_cast<uint64_t>(off) >= data_.size()) return ErrEOF();
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
  std::memcpy(buf.data(), data_.data() + off, n);
  return n < buf.size() ? ErrUnexpectedEOF() : Error();
}

}  // namespace kestrova::zip

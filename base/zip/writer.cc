#include <zlib.h>

#include <cstring>
#include <climits>
#include <ctime>

#include "base/zip/crc32.h"
#include "base/zip/format.h"
#include "base/zip/zip.h"

namespace kestrova::zip {

namespace {

// Writes at most this much into the internal buffer; larger content
// writes go straight to dst after a flush.
constexpr size_t kBufferSize = 64 * 1024;

struct DosTime {
  uint16_t date = 0, time = 0;
};

DosTime convertToDos(int64_t unix_sec);

// DOS times are local wall-clock times, as zip and unzip read them; the
// extended-timestamp field carries the exact UTC seconds beside it.
// Entries come many to a second (each is stamped twice, in its local and
// its central header): the last second's conversion is kept (localtime_r
// takes a process-wide lock), for as long as the zone that tzset() last
// set is the same.
DosTime toDos(int64_t unix_sec) {
  struct Last {
    int64_t unix_sec = INT64_MIN;
    const char* std_name = nullptr;
    const char* dst_name = nullptr;
    long west = 0;
    DosTime dos;
  };
  thread_local Last last;
  if (last.unix_sec != unix_sec || last.std_name != tzname[0] || last.dst_name != tzname[1] ||
      last.west != timezone) {
    last.dos = convertToDos(unix_sec);
    last.unix_sec = unix_sec;
    last.std_name = tzname[0];
    last.dst_name = tzname[1];
    last.west = timezone;
  }
  return last.dos;
}

DosTime convertToDos(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return {};
  int year = tm.tm_year + 1900;
  if (year < 1980) return {(1 << 5) | 1, 0};  // 1980-01-01 00:00:00
  if (year > 2107) return {static_cast<uint16_t>((127 << 9) | (12 << 5) | 31),
                           static_cast<uint16_t>((23 << 11) | (59 << 5) | 29)};
  DosTime d;
  d.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return d;
}

bool validUtf8NonAscii(std::string_view s) {
  bool non_ascii = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    non_ascii = true;
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return non_ascii;
}

std::string timeExtra(const FileHeader& h) {
  std::string out;
  if (!h.modified || *h.modified < INT32_MIN || *h.modified > INT32_MAX) return out;
  putU16(out, kExtTimeExtraID);
  putU16(out, 5);
  out.push_back(1);  // modification time present
  putU32(out, static_cast<uint32_t>(static_cast<int32_t>(*h.modified)));
  return out;
}

}  // namespace

// The content writer of the current entry.
class Writer::EntryWriter final : public io::Writer {
 public:
  EntryWriter(zip::Writer& w, bool raw, uint16_t method) : w_(w), raw_(raw), method_(method) {}
  ~EntryWriter() override {
    if (deflating_) deflateEnd(&z_);
  }

  Error init() {
    if (raw_ || method_ != kDeflate) return {};
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return Error::New("zip: deflate init failed");
    deflating_ = true;
    return {};
  }

  Error Write(std::string_view data) override {
    if (w_.err_) return w_.err_;
    if (data.empty()) return {};
    if (raw_) {
      csize_ += data.size();
      return w_.emit(data);
    }
    crc_ = Crc32(crc_, data);
    usize_ += data.size();
    if (method_ == kStore) {
      csize_ += data.size();
      return w_.emit(data);
    }
    return deflateSome(data, Z_NO_FLUSH);
  }

  Error finish() {
    if (method_ == kDeflate && !raw_) {
      if (Error e = deflateSome({}, Z_FINISH)) return e;
    }
    return {};
  }

  uint32_t crc() const { return crc_; }
  uint64_t csize() const { return csize_; }
  uint64_t usize() const { return usize_; }

 private:
  Error deflateSome(std::string_view data, int flush) {
    char out[16 * 1024];
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // Feed in slices that fit zlib's 32-bit counters.
    size_t left = data.size();
    do {
      uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      z_.avail_in = chunk;
      left -= chunk;
      int f = left == 0 ? flush : Z_NO_FLUSH;
      int rc;
      do {
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = sizeof out;
        rc = deflate(&z_, f);
        if (rc == Z_STREAM_ERROR) return Error::New("zip: deflate failed");
        size_t n = sizeof out - z_.avail_out;
        csize_ += n;
        if (Error e = w_.emit(std::string_view(out, n))) return e;
      } while (z_.avail_out == 0 || (f == Z_FINISH && rc != Z_STREAM_END));
    } while (left > 0);
    return {};
  }

  zip::Writer& w_;
  bool raw_;
  uint16_t method_;
  z_stream z_;
  bool deflating_ = false;
  uint32_t crc_ = 0;
  uint64_t csize_ = 0, usize_ = 0;
};

const Error& ErrFormat() {
  static const Error e = Error::New("zip: not a valid zip file");
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::New("zip: checksum error");
  return e;
}
const Error& ErrAlgorithm() {
  static const Error e = Error::New("zip: unsupported compression algorithm");
  return e;
}

Writer::Writer(io::Writer& dst) : dst_(dst) {}
Writer::~Writer() = default;

Error Writer::emit(std::string_view data) {
  if (err_) return err_;
  offset_ += data.size();
  if (data.size() >= kBufferSize) {
    if (Error e = flush()) return e;
    if (Error e = dst_.Write(data)) return err_ = e;
    return {};
  }
  buf_.append(data);
  if (buf_.size() >= kBufferSize) return flush();
  return {};
}

Error Writer::flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  Error e = dst_.Write(buf_);
  buf_.clear();
  if (e) err_ = e;
  return e;
}

Error Writer::begin(const FileHeader& h, bool raw) {
  if (closed_) return Error::New("zip: write to closed writer");
  if (err_) return err_;
  if (Error e = finishEntry()) return e;
  if (h.method != kStore && h.method != kDeflate && !raw) return ErrAlgorithm();
  std::string extra = timeExtra(h);
  if (h.name.size() > 0xFFFF) return Error::New("zip: FileHeader.Name too long");

  Entry ent;
  ent.h = h;
  ent.offset = offset_;
  if (validUtf8NonAscii(h.name)) ent.flags |= kFlagUTF8;
  bool zip64 = false;
  if (!raw) {
    ent.flags |= kFlagDataDescriptor;
    ent.h.crc32 = 0;
    ent.h.compressed_size = ent.h.uncompressed_size = 0;
  } else if (big(h.compressed_size) || big(h.uncompressed_size)) {
    // A local header with known sizes carries both in its zip64 field.
    zip64 = true;
    putU16(extra, kZip64ExtraID);
    putU16(extra, 16);
    putU64(extra, h.uncompressed_size);
    putU64(extra, h.compressed_size);
  }
  if (extra.size() > 0xFFFF) return Error::New("zip: extra too long");
  DosTime dt = h.modified ? toDos(*h.modified) : DosTime{};

  std::string hdr;
  hdr.reserve(kLocalHeaderLen + h.name.size() + extra.size());
  putU32(hdr, kLocalHeaderSig);
  putU16(hdr, zip64 ? kVersion45 : kVersion20);
  putU16(hdr, ent.flags);
  putU16(hdr, h.method);
  putU16(hdr, dt.time);
  putU16(hdr, dt.date);
  putU32(hdr, ent.h.crc32);
  putU32(hdr, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(ent.h.compressed_size));
  putU32(hdr, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(ent.h.uncompressed_size));
  putU16(hdr, static_cast<uint16_t>(h.name.size()));
  putU16(hdr, static_cast<uint16_t>(extra.size()));
  hdr.append(h.name);
  hdr.append(extra);
  if (Error e = emit(hdr)) return e;

  auto ew = std::make_unique<EntryWriter>(*this, raw, h.method);
  if (Error e = ew->init()) return e;
  entries_.push_back(std::move(ent));
  current_ = std::move(ew);
  return {};
}

Result<io::Writer*> Writer::Create(const FileHeader& h) {
  if (Error e = begin(h, false)) return e;
  return static_cast<io::Writer*>(current_.get());
}

Result<io::Writer*> Writer::CreateRaw(const FileHeader& h) {
  if (Error e = begin(h, true)) return e;
  return static_cast<io::Writer*>(current_.get());
}

Error Writer::finishEntry() {
  if (!current_) return {};
  std::unique_ptr<EntryWriter> cur = std::move(current_);
  if (err_) return err_;
  if (Error e = cur->finish()) return err_ = e;
  Entry& ent = entries_.back();
  if (!(ent.flags & kFlagDataDescriptor)) {
    if (cur->csize() != ent.h.compressed_size)
      return err_ = Error::New("zip: raw entry data does not match its declared size");
    return {};
  }
  ent.h.crc32 = cur->crc();
  ent.h.compressed_size = cur->csize();
  ent.h.uncompressed_size = cur->usize();
  std::string dd;
  putU32(dd, kDataDescriptorSig);
  putU32(dd, ent.h.crc32);
  if (big(ent.h.compressed_size) || big(ent.h.uncompressed_size)) {
    putU64(dd, ent.h.compressed_size);
    putU64(dd, ent.h.uncompressed_size);
  } else {
    putU32(dd, static_cast<uint32_t>(ent.h.compressed_size));
    putU32(dd, static_cast<uint32_t>(ent.h.uncompressed_size));
  }
  return emit(dd);
}

Error Writer::Close() {
  if (closed_) return Error::New("zip: writer already closed");
  closed_ = true;
  if (Error e = finishEntry()) return e;
  if (err_) return err_;

  uint64_t cd_start = offset_;
  for (const Entry& ent : entries_) {
    const FileHeader& h = ent.h;
    bool usize64 = big(h.uncompressed_size), csize64 = big(h.compressed_size), off64 = big(ent.offset);
    std::string extra;
    if (usize64 || csize64 || off64) {
      putU16(extra, kZip64ExtraID);
      putU16(extra, static_cast<uint16_t>(8 * (usize64 + csize64 + off64)));
      if (usize64) putU64(extra, h.uncompressed_size);
      if (csize64) putU64(extra, h.compressed_size);
      if (off64) putU64(extra, ent.offset);
    }
    extra.append(timeExtra(h));
    DosTime dt = h.modified ? toDos(*h.modified) : DosTime{};
    bool zip64 = usize64 || csize64 || off64;
    // Unix as the maker says that the high half of the external
    // attributes holds st_mode; unzip then recreates links and modes.
    uint16_t made_by = h.mode != 0 ? static_cast<uint16_t>((kCreatorUnix << 8) | kVersion20) : kVersion20;
    if (zip64) made_by = static_cast<uint16_t>((made_by & 0xFF00) | kVersion45);

    std::string hdr;
    hdr.reserve(kCentralHeaderLen + h.name.size() + extra.size());
    putU32(hdr, kCentralHeaderSig);
    putU16(hdr, made_by);
    putU16(hdr, zip64 ? kVersion45 : kVersion20);
    putU16(hdr, ent.flags);
    putU16(hdr, h.method);
    putU16(hdr, dt.time);
    putU16(hdr, dt.date);
    putU32(hdr, h.crc32);
    putU32(hdr, csize64 ? 0xFFFFFFFFu : static_cast<uint32_t>(h.compressed_size));
    putU32(hdr, usize64 ? 0xFFFFFFFFu : static_cast<uint32_t>(h.uncompressed_size));
    putU16(hdr, static_cast<uint16_t>(h.name.size()));
    putU16(hdr, static_cast<uint16_t>(extra.size()));
    putU16(hdr, 0);  // comment
    putU16(hdr, 0);  // disk number start
    putU16(hdr, 0);  // internal attributes
    uint32_t ext = h.mode << 16;
    if ((h.mode & 0170000) == 0040000) ext |= 0x10;  // MS-DOS directory bit
    putU32(hdr, ext);
    putU32(hdr, off64 ? 0xFFFFFFFFu : static_cast<uint32_t>(ent.offset));
    hdr.append(h.name);
    hdr.append(extra);
    if (Error e = emit(hdr)) return e;
  }
  uint64_t cd_end = offset_;
  uint64_t count = entries_.size(), cd_size = cd_end - cd_start;
  bool zip64 = count >= 0xFFFF || big(cd_size) || big(cd_start);
  std::string end;
  if (zip64) {
    putU32(end, kDirectory64EndSig);
    putU64(end, kDirectory64EndLen - 12);
    putU16(end, (kCreatorUnix << 8) | kVersion45);
    putU16(end, kVersion45);
    putU32(end, 0);
    putU32(end, 0);
    putU64(end, count);
    putU64(end, count);
    putU64(end, cd_size);
    putU64(end, cd_start);
    putU32(end, kDirectory64LocSig);
    putU32(end, 0);
    putU64(end, cd_end);
    putU32(end, 1);
  }
  putU32(end, kDirectoryEndSig);
  putU16(end, 0);
  putU16(end, 0);
  uint16_t count16 = zip64 ? 0xFFFF : static_cast<uint16_t>(count);
  putU16(end, count16);
  putU16(end, count16);
  putU32(end, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cd_size));
  putU32(end, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cd_start));
  putU16(end, 0);  // comment length
  if (Error e = emit(end)) return e;
  return flush();
}

}  // namespace kestrova::zip

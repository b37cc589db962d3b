#include "base/io/io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::io {

Error Writer::WriteGather(std::span<const std::string_view> parts) {
  if (parts.size() == 1) return Write(parts.front());
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  std::string joined;
  joined.reserve(total);
  for (std::string_view p : parts) joined.append(p);
  return Write(joined);
}

Result<int64_t> Copy(Writer& dst, Reader& src, size_t buffer_size) {
  constexpr size_t kFirstSize = 16 * 1024;
  size_t size = std::min(std::max<size_t>(buffer_size, 1), kFirstSize);
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(size);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = src.Read(std::span<char>(buf.get(), size));
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) return total;
      return n.error();
    }
    if (Error err = dst.Write(std::string_view(buf.get(), *n))) return err;
    total += static_cast<int64_t>(*n);
    if (*n == size && size < buffer_size) {
      size = std::min(size * 2, buffer_size);
      buf = std::make_unique_for_overwrite<char[]>(size);
    }
  }
}

Result<std::string> ReadAll(Reader& src) { return ReadAll(src, SIZE_MAX); }

Result<std::string> ReadAll(Reader& src, size_t limit) {
  std::string out;
  char buf[kCopyBufferSize];
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) return out;
      return n.error();
    }
    if (*n > limit - out.size()) return Error::New("larger than " + std::to_string(limit) + " bytes");
    out.append(buf, *n);
  }
}

Error ReadFull(Reader& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = src.Read(buf.subspan(got));
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return n.error();
    }
    got += *n;
  }
  return {};
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return ErrEOF();
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error BufReader::Fill() {
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  Result<size_t> n = src_.Read(std::span<char>(buf_.get() + end_, size_ - end_));
  if (!n.ok()) return n.error();
  end_ += *n;
  return {};
}

Result<size_t> BufReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ == end_) {
    if (err_) return err_;
    // Large reads bypass the buffer.
    if (buf.size() >= size_) {
      Result<size_t> n = src_.Read(buf);
      if (!n.ok()) err_ = n.error();
      return n;
    }
    pos_ = end_ = 0;
    if (Error e = Fill()) {
      err_ = e;
      return e;
    }
  }
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> BufReader::ReadLine() {
  std::string line;
  for (;;) {
    const char* start = buf_.get() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - start + 1;
      line.append(start, len);
      pos_ += len;
      return line;
    }
    line.append(start, end_ - pos_);
    pos_ = end_ = 0;
    if (err_) {
      if (!line.empty() && Is(err_, ErrEOF())) return line;
      return err_;
    }
    if (Error e = Fill()) {
      err_ = e;
      if (!line.empty() && Is(e, ErrEOF())) return line;
      return e;
    }
  }
}

Result<size_t> BufReader::ReadLineInto(std::string& line, size_t limit) {
  if (limit == 0) return size_t{0};
  if (pos_ == end_) {
    if (err_) return err_;
    pos_ = end_ = 0;
    if (Error e = Fill()) {
      err_ = e;
      return e;
    }
  }
  const char* start = buf_.get() + pos_;
  const size_t avail = std::min(end_ - pos_, limit);
  const void* nl = std::memchr(start, '\n', avail);
  const size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
  line.append(start, n);
  pos_ += n;
  return n;
}

Error BufWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (buf_.size() + data.size() <= size_) {
    buf_.append(data);
    return {};
  }
  if (Error e = Flush()) return e;
  if (data.size() < size_) {
    buf_.append(data);
    return {};
  }
  if (Error e = dst_.Write(data)) err_ = e;
  return err_;
}

Error BufWriter::WriteGather(std::span<const std::string_view> parts) {
  if (err_) return err_;
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  // Where the pieces fit, as Write would place them.
  const bool fit = buf_.size() + total <= size_;
  if (fit || total < size_) {
    if (!fit) {
      if (Error e = Flush()) return e;
    }
    for (std::string_view p : parts) buf_.append(p);
    return {};
  }
  std::vector<std::string_view> all;
  all.reserve(parts.size() + 1);
  if (!buf_.empty()) all.push_back(buf_);
  all.insert(all.end(), parts.begin(), parts.end());
  if (Error e = dst_.WriteGather(all)) err_ = e;
  buf_.clear();
  return err_;
}

Error BufWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  if (Error e = dst_.Write(buf_)) err_ = e;
  buf_.clear();
  return err_;
}

}  // namespace kestrova::io

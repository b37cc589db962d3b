#pragma once
// Byte-stream interfaces shared by every module.
//
// Read returns the number of bytes read (at least 1 for a non-empty buffer)
// or an error; the end of data is ErrEOF(). A reader that has both data and
// an error returns the data first and the error on the next call.
// Write writes all of `data` or fails. WriteGather writes several pieces
// in order as one write.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace kestrova::io {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
  // Writes `parts` one after another as a single Write of them joined, so
  // that a writer below (a synchronous pipe, a TLS record) sees them
  // together. A writer that can hand pieces on without joining them (a
  // socket's gather write) overrides this; a writer that wraps another
  // passes it on.
  virtual Error WriteGather(std::span<const std::string_view> parts);
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadWriteCloser : public virtual Reader, public virtual Writer, public virtual Closer {};

// Reads at offsets; safe for concurrent use when the implementation says so.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads exactly buf.size() bytes at `off`, or fails (ErrUnexpectedEOF/ErrEOF
  // when the data ends first).
  virtual Error ReadAt(std::span<char> buf, int64_t off) const = 0;
};

inline constexpr size_t kCopyBufferSize = 32 * 1024;
inline constexpr size_t kCopyMaxBufferSize = 256 * 1024;

// Copies until src ends (ErrEOF is success). Returns the bytes copied. The
// buffer starts at 16 KiB and doubles while reads fill it, up to
// `buffer_size`: a short copy stays cheap, and a long one moves large pieces
// (each piece through a synchronous pipe costs a hand-over).
Result<int64_t> Copy(Writer& dst, Reader& src, size_t buffer_size = kCopyMaxBufferSize);
// Reads everything until ErrEOF.
Result<std::string> ReadAll(Reader& src);
// Reads everything until ErrEOF, but no more than `limit` bytes: beyond
// that it stops with "larger than <limit> bytes", having held at most
// `limit` bytes and one buffer.
Result<std::string> ReadAll(Reader& src, size_t limit);
// Fills buf completely; ErrEOF if nothing was read, ErrUnexpectedEOF if cut short.
Error ReadFull(Reader& src, std::span<char> buf);

class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter final : public WriteCloser {
 public:
  Error Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  Error Close() override { return {}; }
  const std::string& str() const { return out_; }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// A closer made of a function.
class FuncCloser final : public Closer {
 public:
  explicit FuncCloser(std::function<Error()> fn) : fn_(std::move(fn)) {}
  Error Close() override { return fn_ ? fn_() : Error(); }

 private:
  std::function<Error()> fn_;
};

// Writes to `w` and counts nothing else; a Writer over a function.
class FuncWriter final : public Writer {
 public:
  explicit FuncWriter(std::function<Error(std::string_view)> fn) : fn_(std::move(fn)) {}
  Error Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<Error(std::string_view)> fn_;
};

// Buffered line and byte reading over a Reader (not thread-safe).
class BufReader final : public Reader {
 public:
  // Borrows `src`, which must outlive this reader.
  explicit BufReader(Reader& src, size_t size = 4096)
      : src_(src), buf_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
  Result<size_t> Read(std::span<char> buf) override;
  // Reads through the next '\n' (included). At the end of data without a
  // newline returns the rest, then ErrEOF.
  Result<std::string> ReadLine();
  // Appends to `line` the bytes through the next '\n' (included), taking at
  // most `limit` of them (then without the newline); returns how many. An
  // error (ErrEOF at the end of data) only when there is nothing to take.
  Result<size_t> ReadLineInto(std::string& line, size_t limit);
  // Bytes buffered but not yet read.
  size_t Buffered() const { return end_ - pos_; }

 private:
  Error Fill();
  Reader& src_;
  std::unique_ptr<char[]> buf_;  // size_ bytes, never read before they are filled
  size_t size_;
  size_t pos_ = 0, end_ = 0;
  Error err_;
};

// Gathers small writes into one write to `dst` of up to `size` bytes; a
// write at least as large as the buffer goes straight through after what is
// held, and a gather write that large goes out in one gather write to
// `dst` together with what is held. Flush hands over what is held; nothing
// is written on destruction. After a failed write every later call returns
// that failure.
class BufWriter final : public Writer {
 public:
  // Borrows `dst`, which must outlive this writer.
  explicit BufWriter(Writer& dst, size_t size = 32 * 1024) : dst_(dst), size_(size) {
    buf_.reserve(size);
  }
  Error Write(std::string_view data) override;
  Error WriteGather(std::span<const std::string_view> parts) override;
  Error Flush();

 private:
  Writer& dst_;
  size_t size_;
  std::string buf_;
  Error err_;
};

}  // namespace kestrova::io

#pragma once
// The decoders' input buffer (internal to this module).

#include <cstdint>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::codec {

// A fixed buffer over a borrowed Reader. The first error from the source
// (ErrEOF included) is kept and returned by every later Fill, so a source is
// never read again once it has ended.
class Input {
 public:
  Input(io::Reader& src, size_t capacity) : src_(src), buf_(capacity) {}

  const uint8_t* data() const { return buf_.data() + pos_; }
  size_t size() const { return end_ - pos_; }
  void Consume(size_t n) { pos_ += n; }

  // Reads once from the source into the free space (moving buffered bytes to
  // the front first). The source's error, ErrEOF included, is returned as is.
  Error Fill();
  // Fills until at least `n` (at most the capacity) bytes are buffered.
  // At the end of the source: ErrEOF if nothing is buffered, else
  // ErrUnexpectedEOF.
  Error Need(size_t n);
  // Takes the next byte, with the errors of Need(1).
  Result<uint8_t> Byte();

 private:
  io::Reader& src_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  Error err_;
};

}  // namespace kestrova::codec

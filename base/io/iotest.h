#pragma once
// Test helper: readers that hand out their data a few bytes at a time, so
// parsers are exercised at every split point.

#include <algorithm>
#include <string>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::iotest {

// Hands out at most `step` bytes per Read, then `end` (ErrEOF() unless given).
class StepReader final : public io::Reader {
 public:
  StepReader(std::string data, size_t step, Error end = ErrEOF())
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ >= data_.size()) return end_;
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // How far the reader has been read.
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t step_, pos_ = 0;
  Error end_;
};

}  // namespace kestrova::iotest

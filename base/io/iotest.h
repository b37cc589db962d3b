#pragma once
// Test helper: readers that hand out their data a few bytes at a time, so
// parsers are exercised at every split point.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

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

// Collects what is written from any thread (log lines, say) for a test to
// read.
class LockedStringWriter final : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    return {};
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(std::string_view needle) { return text().find(needle) != std::string::npos; }
  // Waits up to ten seconds for `needle` to be written.
  bool WaitFor(std::string_view needle) {
    for (int i = 0; i < 1000; ++i) {
      if (Has(needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace kestrova::iotest

#include "base/codec/input.h"

#include <cstring>
#include <span>

namespace kestrova::codec {

Error Input::Fill() {
  if (err_) return err_;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) return {};  // full: the caller has work to do first
  auto free = std::span<char>(reinterpret_cast<char*>(buf_.data()) + end_, buf_.size() - end_);
  Result<size_t> n = src_.Read(free);
  if (!n.ok()) {
    err_ = n.error();
    return err_;
  }
  end_ += *n;
  return {};
}

Error Input::Need(size_t n) {
  if (n > buf_.size()) n = buf_.size();
  while (size() < n) {
    if (Error err = Fill()) {
      if (Is(err, ErrEOF())) return size() == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return err;
    }
  }
  return {};
}

Result<uint8_t> Input::Byte() {
  if (Error err = Need(1)) return err;
  return buf_[pos_++];
}

}  // namespace kestrova::codec

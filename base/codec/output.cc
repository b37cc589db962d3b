#include "base/codec/output.h"

#include "base/codec/codec.h"

namespace kestrova::codec {

Error Output::Advance(size_t n) {
  used_ += n;
  return used_ == buf_.size() ? Flush() : Error();
}

Error Output::Flush() {
  Error err = used_ > 0 ? dst_.Write(std::string_view(reinterpret_cast<const char*>(buf_.data()), used_))
                        : Error();
  used_ = 0;
  return err;
}

Encoder::Encoder(io::Writer& dst, std::string name) : out_(dst, kBufferSize), name_(std::move(name)) {}

Error Encoder::Write(std::string_view data) {
  if (err_) return err_;
  if (!live()) return err_ = Error::New(name_ + ": write after close");
  return err_ = compress(data);
}

Error Encoder::Close() {
  if (!live()) return err_;
  if (!err_) err_ = finish();
  if (!err_) err_ = out_.Flush();
  release();
  return err_;
}

}  // namespace kestrova::codec

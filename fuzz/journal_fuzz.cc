// Feeds arbitrary bytes to the journal reader's decoder, whole and in small
// reads, until it reports an error. It must end without crash or hang, and
// every value it yields must encode and parse back to the same encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io/io.h"
#include "base/json/json.h"

namespace {

// Hands out at most `step` bytes per read so that values split across reads.
class StepReader final : public kestrova::io::Reader {
 public:
  StepReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  kestrova::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return kestrova::ErrEOF();
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

void decodeAll(std::string_view data, size_t step) {
  StepReader r(data, step);
  kestrova::json::Decoder dec(r);
  // Each value consumes at least one byte, so this bounds the loop.
  for (size_t i = 0; i <= data.size() + 1; ++i) {
    kestrova::Result<kestrova::json::Value> v = dec.Next();
    if (!v.ok()) return;
    std::string once = kestrova::json::Encode(*v);
    kestrova::Result<kestrova::json::Value> back = kestrova::json::Parse(once);
    if (!back.ok() || kestrova::json::Encode(*back) != once) std::abort();
  }
  std::abort();  // the decoder yielded more values than there are bytes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  decodeAll(in, size + 1);
  decodeAll(in, 1);
  return 0;
}

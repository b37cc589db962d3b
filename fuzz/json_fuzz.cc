// The direct JSON parser against the library on arbitrary bytes: whatever
// the direct parser takes, the library takes too and builds the same value,
// and Parse and Valid agree with the library's verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/fast.h"
#include "base/json/json.h"

using kestrova::json::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool accepted = Value::accept(in.begin(), in.end());
  Value fast;
  if (kestrova::json::internal::FastParse(in, fast)) {
    if (!accepted) std::abort();
    Value want = Value::parse(in.begin(), in.end());
    if (fast != want || fast.dump() != want.dump()) std::abort();
  }
  // Nesting past the limit is refused on purpose; inputs here stay far below.
  if (size < 900) {
    if (kestrova::json::Parse(in).ok() != accepted) std::abort();
    if (kestrova::json::Valid(in) != accepted) std::abort();
  }
  return 0;
}

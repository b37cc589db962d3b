// Records read straight from their text against the general paths
// (exchanges: the parsed value read member by member; events: their
// members split out first): whatever the direct readers take, the general
// paths take too and make the same record of. And text that IsWrittenForm
// takes as it is decodes, and Write gives it back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"
#include "cli/schema/exchange.h"
#include "cli/schema/text.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<schema::Exchange> direct = schema::internal::ReadExchangeText(in);
  Result<schema::Exchange> full = schema::NewExchangeFromJSON(in);
  if (std::optional<schema::Event> ev = schema::internal::ReadEventText(in)) {
    Result<schema::Event> want = schema::internal::ParseEventMembers(in);
    if (!want.ok() || !(*want == *ev)) std::abort();
  }
  if (schema::IsWrittenForm(in) && (!full.ok() || full->JSON() != in)) std::abort();
  if (!direct) return 0;
  Result<json::Value> v = json::Parse(in);
  if (!v.ok()) std::abort();
  Result<schema::Exchange> want = schema::Exchange::FromValue(*v);
  if (!want.ok() || !(*want == *direct) || !full.ok() || !(*full == *direct)) std::abort();
  return 0;
}

#pragma once
// The fast path under Parse and Valid (see fast.cc).

#include <string_view>

#include "base/json/json.h"

namespace kestrova::json::internal {

// Parses `text` into `out` when it is one value this parser is sure of;
// false leaves `out` alone and the text to the library.
bool FastParse(std::string_view text, Value& out);
// True when `text` is surely one valid value; false decides nothing.
bool FastValid(std::string_view text);

}  // namespace kestrova::json::internal

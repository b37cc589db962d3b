#pragma once
// Internals shared by the JSON readers: the fast path under Parse and
// Valid (see fast.cc) and JSON's white space.

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace kestrova::json::internal {

// JSON's white space.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses `text` into `out` when it is one value this parser is sure of;
// false leaves `out` alone and the text to the library.
bool FastParse(std::string_view text, Value& out);
// True when `text` is surely one valid value; false decides nothing.
bool FastValid(std::string_view text);

// The same parser's pieces, for Scanner: the string literal at `p` (its
// opening quote), unescaped into `out` when given; one value at `p` (no
// white space before it) inside `depth` levels of nesting, checked only.
// On success `p` is just past what was read; false decides nothing and
// leaves `p` alone.
bool ScanString(const char*& p, const char* end, std::string* out);
bool SkipValue(const char*& p, const char* end, int depth);

}  // namespace kestrova::json::internal

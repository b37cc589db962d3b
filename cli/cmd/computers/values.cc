#include "cli/cmd/computers/values.h"

namespace kestrova::computers {

namespace {

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string stringSlice::String() const {
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ',';
    s += values[i];
  }
  return s;
}

Error stringSlice::Set(std::string_view s) {
  values.emplace_back(s);
  return {};
}

std::string pointSlice::String() const {
  std::string s = "[";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) s += ' ';
    s += "[" + std::to_string(points[i][0]) + " " + std::to_string(points[i][1]) + "]";
  }
  return s + "]";
}

Error pointSlice::Set(std::string_view s) {
  size_t comma = s.find(',');
  if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos) {
    return Error::New("point must be x,y");
  }
  Result<int64_t> x = flags::ParseInt(trimSpace(s.substr(0, comma)), 10);
  if (!x.ok()) return x.error();
  Result<int64_t> y = flags::ParseInt(trimSpace(s.substr(comma + 1)), 10);
  if (!y.ok()) return y.error();
  points.push_back({*x, *y});
  return {};
}

}  // namespace kestrova::computers

#pragma once
// Repeatable flag values of the computers commands.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags/flags.h"

namespace kestrova::computers {

// Each occurrence appends its value whole (commas are not separators).
class stringSlice final : public flags::Value {
 public:
  std::string String() const override;  // values joined with ","
  Error Set(std::string_view s) override;
  std::vector<std::string> values;
};

// Each occurrence appends one point written "x,y" (white space around the
// numbers allowed).
class pointSlice final : public flags::Value {
 public:
  std::string String() const override;  // [[x y] [x y]]
  Error Set(std::string_view s) override;
  std::vector<std::array<int64_t, 2>> points;
};

}  // namespace kestrova::computers

#pragma once
// Subscription identifiers: prefix, "_", 32 upper-case hex digits (creation
// time in nanoseconds, then a process-wide counter, both big-endian).

#include <string>
#include <string_view>

namespace kestrova::kernel {

std::string newID(std::string_view prefix);

}  // namespace kestrova::kernel

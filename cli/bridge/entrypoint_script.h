#pragma once
// The built-in kernel script (entrypoint.js beside this file), written into
// every new recording as tree/v1/runtime/entrypoint.js.

#include <string_view>

namespace kestrova::bridge {

// UTF-8 source text; valid for the life of the process.
extern const std::string_view DefaultEntrypoint;

}  // namespace kestrova::bridge

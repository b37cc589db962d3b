#include "cli/bridge/entrypoint_script.h"

namespace kestrova::bridge {

namespace {

// The bytes of entrypoint.js, generated at build time so that the script
// stays a readable file of its own.
constexpr char kEntrypoint[] = {
#include "cli/bridge/entrypoint_js.inc"
    0};

}  // namespace

const std::string_view DefaultEntrypoint(kEntrypoint, sizeof(kEntrypoint) - 1);

}  // namespace kestrova::bridge

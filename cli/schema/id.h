#pragma once
// Identifiers: a prefix, "_", and 32 upper-case hex digits holding the
// creation time in nanoseconds and a process-wide counter, both big-endian.
// Prefixes in use: "blob", "ev", "ex", "sock", "stream", "sub".

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kestrova::schema {

// Seeds the counter from the system's cryptographic random source. Called
// once by the entry point before any command runs; a failure must end the
// program, since identifiers of separate runs would then start alike.
Error Seed();

// A new identifier. Safe from any thread: the counter step is one atomic
// increment, so two calls never share a counter value.
std::string NewID(std::string_view prefix);

// Sets the counter so that the next NewID uses `next`.
void SetCounterForTest(uint64_t next);

}  // namespace kestrova::schema

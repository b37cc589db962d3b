#pragma once
// The build's version record. BuildTime, CommitHash and CommitTime are
// stamped into the kestrova executable when it is linked; a binary built
// without the stamp (tests, builds outside a git checkout) leaves them empty
// until ApplyDefaults.

#include <string>

namespace kestrova::version {

// Written once by ApplyDefaults on the main thread before anything reads
// them; read-only afterwards.
extern std::string BuildVersion;  // "3.098"
extern std::string BuildTime;     // UTC, 2026-02-12T02:05:11Z
extern std::string CommitHash;    // 13 hexadecimal digits
extern std::string CommitTime;    // UTC, 2026-02-12T02:05:11Z

// Sets every empty value to "unknown". Call once at start-up.
void ApplyDefaults();

// What a build stamps: the link step of the executable supplies one
// definition of kestrova_version_stamp (generated each build).
struct Stamp {
  const char* build_time;
  const char* commit_hash;
  const char* commit_time;
};

}  // namespace kestrova::version

// Weak so that binaries without a stamp still link; its address is null then.
extern "C" const kestrova::version::Stamp kestrova_version_stamp __attribute__((weak));

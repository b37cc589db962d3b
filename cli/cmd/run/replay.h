#pragma once
// Replay mode's reading of the recording it replays.

#include <string>

#include "base/errors/error.h"

namespace kestrova::storage {
class Archive;
}

namespace kestrova::run {

// The URL of the recording's first page transition (about:blank passed
// over), or "" when the journal holds none. Only each event's type and
// data.url are read, so nothing else in a line can stop the scan.
Result<std::string> firstPageTransition(storage::Archive& archive);

}  // namespace kestrova::run

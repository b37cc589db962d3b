#pragma once
// Replay mode's reading of the recording it replays.

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kestrova::storage {
class Archive;
}

namespace kestrova::run {

// The URL of the recording's first page transition (about:blank passed
// over), or "" when the journal holds none. Only each event's type and
// data.url are read, so nothing else in a line can stop the scan.
Result<std::string> firstPageTransition(storage::Archive& archive);

// Whether a URL taken from an archive may become the browser's start page:
// only http, https and about URLs (the scheme in any letter case). Anything
// else is refused, since the browser reads an argument such as
// "--renderer-cmd-prefix=..." as a switch.
bool allowedStartURL(std::string_view url);

}  // namespace kestrova::run

#pragma once
// Rewriting one entry of an archive file. The new archive is written to
// the archive's path plus ".tmp" and renamed over it once complete, so the
// archive holds its old content whole until then, whatever fails. Every
// other entry is streamed across unchanged; only the new content is held
// in memory.

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kestrova::edit {

// Replaces the content of the blob that link entry `linkPath` names (the
// link keeps its blob ID). An archive without that blob is rewritten the
// same and still succeeds.
Error updateArchiveEntry(const std::string& archivePath, const std::string& linkPath,
                         std::string_view newContent);

// Appends a new blob holding `content` and a link entry `linkPath` to it,
// marked as a symbolic link with the target a workspace link there has.
Error addArchiveEntry(const std::string& archivePath, const std::string& linkPath, std::string_view content);

}  // namespace kestrova::edit

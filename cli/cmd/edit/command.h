#pragma once
// The edit command: changes one file inside an archive with the user's
// editor. The file goes to a temporary file for the editor; a changed
// content is written back, into the blob the link names or as a new blob
// and link, and the archive is replaced only by a complete new version.

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/flags/flags.h"

namespace kestrova::edit {

class Command final : public flags::Command {
 public:
  Command();

  // args: the archive path, then optionally the tree path to edit.
  Error entrypoint(const flags::Context& ctx, const std::vector<std::string>& args);
};

}  // namespace kestrova::edit

#pragma once
// The edit command: changes one file inside an archive with the user's
// editor. This file is the command node; the editing lives apart.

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

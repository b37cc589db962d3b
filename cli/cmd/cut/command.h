#pragma once
// The cut command: slices an archive between two page transitions into a
// new archive. This file is the command node; the slicing lives apart.

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/flags/flags.h"

namespace kestrova::cut {

class Command final : public flags::Command {
 public:
  Command();

  std::string input;   // -i
  std::string output;  // -o
  std::string start;   // -s: first page transition (inclusive)
  std::string end;     // -e: last page transition (exclusive)

  // Positional arguments are ignored.
  Error entrypoint(const flags::Context& ctx, const std::vector<std::string>& args);
};

std::unique_ptr<Command> NewCommand();

}  // namespace kestrova::cut

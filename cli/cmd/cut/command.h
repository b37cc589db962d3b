#pragma once
// The cut command: slices an archive between two page transitions into a
// new, self-contained archive: the window's events, the exchanges its loads
// need with their bodies, the cookie and storage events before it as a
// seed, and the kernel script.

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

  // Starts logging, slices, finishes logging. Positional arguments are
  // ignored.
  Error entrypoint(const flags::Context& ctx, const std::vector<std::string>& args);
  // The slicing alone, logging through whatever logger is installed.
  Error Slice() const;
};

std::unique_ptr<Command> NewCommand();

}  // namespace kestrova::cut

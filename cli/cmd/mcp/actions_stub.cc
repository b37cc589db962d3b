// Placeholder until the install action is written.
#include "cli/cmd/mcp/command.h"

namespace kestrova::mcp {

Error installCmd::run(const flags::Context&, const std::vector<std::string>&) {
  return Error::New("not implemented");
}

}  // namespace kestrova::mcp

// Placeholder until the slicing is written.
#include "cli/cmd/cut/command.h"

namespace kestrova::cut {

Error Command::entrypoint(const flags::Context&, const std::vector<std::string>&) {
  return Error::New("not implemented");
}

}  // namespace kestrova::cut

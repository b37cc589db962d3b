// Placeholder until editing is written.
#include "cli/cmd/edit/command.h"

namespace kestrova::edit {

Error Command::entrypoint(const flags::Context&, const std::vector<std::string>&) {
  return Error::New("not implemented");
}

}  // namespace kestrova::edit

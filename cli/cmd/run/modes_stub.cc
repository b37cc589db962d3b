// Placeholders until record and replay mode are written.
#include "cli/cmd/run/command.h"

namespace kestrova::run {

Error Command::entrypointRecord(const flags::Context&, const std::vector<std::string>&) {
  return Error::New("not implemented");
}

Error Command::entrypointReplay(const flags::Context&, const std::vector<std::string>&) {
  return Error::New("not implemented");
}

}  // namespace kestrova::run

// Placeholders until the service calls are written.
#include "cli/cmd/recording/command.h"

namespace kestrova::recordings {

Error uploadCmd::run(const flags::Context&, const std::vector<std::string>&) { return Error::New("not implemented"); }
Error listCmd::run(const flags::Context&, const std::vector<std::string>&) { return Error::New("not implemented"); }
Error deleteCmd::run(const flags::Context&, const std::vector<std::string>&) { return Error::New("not implemented"); }

}  // namespace kestrova::recordings

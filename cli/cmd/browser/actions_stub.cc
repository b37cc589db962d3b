// Placeholders until the service calls are written.
#include "cli/cmd/browser/command.h"

namespace kestrova::browsers {

namespace {
Error notImplemented() { return Error::New("not implemented"); }
}  // namespace

Error createCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error listCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error getCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error deleteCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error updateCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error logsCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }

}  // namespace kestrova::browsers

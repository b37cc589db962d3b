// Placeholders until the service calls are written.
#include "cli/cmd/computers/command.h"

namespace kestrova::computers {

namespace {
Error notImplemented() { return Error::New("not implemented"); }
}  // namespace

Error clickMouseCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error moveMouseCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error screenshotCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error typeCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error pressKeyCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error scrollCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error dragMouseCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error getLocationCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }
Error setLocationCmd::run(const flags::Context&, const std::vector<std::string>&) { return notImplemented(); }

}  // namespace kestrova::computers

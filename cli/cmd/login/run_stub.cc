// Placeholder until the login action is written.
#include "cli/cmd/login/login.h"

namespace kestrova::login {

Error Run(const flags::Context&, const std::vector<std::string>&) { return Error::New("not implemented"); }

}  // namespace kestrova::login

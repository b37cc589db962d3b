#pragma once
// The login command's action: asks for an API token, checks it with the
// service and stores it as the default project's token.

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/flags/flags.h"

namespace kestrova::login {

// The exec action of "login"; arguments are ignored.
Error Run(const flags::Context& ctx, const std::vector<std::string>& args);

// The "login" node: flag set "login" (continue policy, no flags), a "help"
// subcommand, exec action Run.
std::unique_ptr<flags::Command> NewCommand();

}  // namespace kestrova::login

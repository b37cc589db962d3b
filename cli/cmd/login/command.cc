#include "cli/cmd/login/login.h"

namespace kestrova::login {

std::unique_ptr<flags::Command> NewCommand() {
  auto c = std::make_unique<flags::Command>("login", "kestrova login", "authenticate with kestrova API");
  c->flag_set = std::make_unique<flags::FlagSet>("login", flags::ErrorHandling::kContinue);
  c->exec = Run;
  c->subcommands.push_back(flags::NewHelpCommand(c.get(), "kestrova login help"));
  return c;
}

}  // namespace kestrova::login

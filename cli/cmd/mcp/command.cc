#include "cli/cmd/mcp/command.h"

namespace kestrova::mcp {

installCmd::installCmd()
    : flags::Command("install", "kestrova mcp install --target <target>", "install MCP server for a client") {
  flag_set = std::make_unique<flags::FlagSet>("install", flags::ErrorHandling::kContinue);
  flag_set->SetInterspersed(true);  // as the other service leaves
  flag_set->StringVar(&target, "target", "", "target client (claude-code)");
  exec = [this](const flags::Context& ctx, const std::vector<std::string>& args) { return run(ctx, args); };
}

std::unique_ptr<flags::Command> NewCommand() {
  auto c = std::make_unique<flags::Command>("mcp", "kestrova mcp <subcommand>", "MCP server management");
  c->exec = flags::PrintUsageExec(c.get());
  c->subcommands.push_back(std::make_unique<installCmd>());
  c->subcommands.push_back(flags::NewHelpCommand(c.get(), "kestrova mcp help"));
  return c;
}

}  // namespace kestrova::mcp

#include "cli/cmd/browser/command.h"

namespace kestrova::browsers {

namespace {

// Every leaf: a flag set named after it (continue policy) with -project,
// and its run method as the exec action. Flags may follow the ID, as the
// usage texts show them; arguments after the first are ignored anyway.
template <class Cmd>
void setUp(Cmd* c) {
  c->flag_set = std::make_unique<flags::FlagSet>(c->name, flags::ErrorHandling::kContinue);
  c->flag_set->SetInterspersed(true);
  c->flag_set->StringVar(&c->project, "project", "", "project ID");
  c->exec = [c](const flags::Context& ctx, const std::vector<std::string>& args) { return c->run(ctx, args); };
}

}  // namespace

createCmd::createCmd()
    : flags::Command("create", "kestrova browsers create <recording_id> [flags]", "create a browser session") {
  setUp(this);
  flag_set->BoolVar(&headless, "headless", false, "headless mode");
  flag_set->BoolVar(&stealth, "stealth", false, "stealth mode");
  flag_set->Int64Var(&timeout, "timeout", 60, "timeout in seconds");
}

listCmd::listCmd() : flags::Command("list", "kestrova browsers list [flags]", "list browser sessions") {
  setUp(this);
  flag_set->StringVar(&status, "status", "active", "status filter (active, deleted, all)");
  flag_set->Int64Var(&limit, "limit", 20, "max results");
}

getCmd::getCmd() : flags::Command("get", "kestrova browsers get <session_id>", "get browser session details") {
  setUp(this);
}

deleteCmd::deleteCmd()
    : flags::Command("delete", "kestrova browsers delete <session_id>", "delete a browser session") {
  setUp(this);
}

updateCmd::updateCmd()
    : flags::Command("update", "kestrova browsers update <session_id> [flags]", "update a browser session") {
  setUp(this);
  flag_set->StringVar(&proxyID, "proxy-id", "", "proxy ID");
}

logsCmd::logsCmd() : flags::Command("logs", "kestrova browsers logs <session_id>", "get browser session logs") {
  setUp(this);
}

std::unique_ptr<flags::Command> NewCommand() {
  auto c = std::make_unique<flags::Command>("browsers", "kestrova browsers <subcommand>", "manage browser sessions");
  c->exec = flags::PrintUsageExec(c.get());
  c->subcommands.push_back(std::make_unique<createCmd>());
  c->subcommands.push_back(std::make_unique<listCmd>());
  c->subcommands.push_back(std::make_unique<getCmd>());
  c->subcommands.push_back(std::make_unique<deleteCmd>());
  c->subcommands.push_back(std::make_unique<updateCmd>());
  c->subcommands.push_back(std::make_unique<logsCmd>());
  c->subcommands.push_back(flags::NewHelpCommand(c.get(), "kestrova browsers help"));
  return c;
}

}  // namespace kestrova::browsers
